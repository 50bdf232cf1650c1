/*
 * Drives futures by hand to pin down how CompletionFutures joins, chains and fans out work, and
 * how Future, Promise and Tuple2 behave beneath it. Most tests hold promises open, complete or
 * fail them in a chosen order, and check between those calls what has already run. This works
 * without waiting because continuations run inside complete() or fail(), on the thread that calls
 * it. Other tests use real threads, or steps that are already complete, to check for lost
 * completions and for stack depth.
 */
#include "core/lang/CompletionFutures.hpp"
#include "core/lang/Tuple2.hpp"
#include "logging/TavoroLoggers.hpp"
#include "support/RecordingLogHandler.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <thread>

namespace kelpforge::core::lang {
namespace {

TEST(CompletionFuturesTest, AllOfNothingCompletesAtOnce) {
    auto joined =
        CompletionFutures::all(std::vector<Future<int>>{}, collectors::toList<int>(), true);
    // With no part left to finish, nothing would ever complete the join later, so it must already
    // be done when all() returns.
    ASSERT_TRUE(joined.isDone());
    EXPECT_TRUE(joined.get().empty());
}

TEST(CompletionFuturesTest, AllCollectsInCompletionOrderAndJoinsFailures) {
    Promise<int> a, b, c;
    // Its empty what() gives a joined message nothing to show, so the type name has to stand in
    // for it.
    class NoMessage : public std::exception {
    public:
        const char* what() const noexcept override { return ""; }
    };
    auto failing = CompletionFutures::all(std::vector{a.future(), b.future(), c.future()},
                                          collectors::toList<int>(), true);
    // Parts end in the order b, a, c, unlike their order in the vector, so the joined message
    // shows which order counts.
    b.fail(util::InvalidArgumentError("m"));
    a.complete(1);
    // One failure does not end the join early: it waits for c, so that the final error can carry
    // every failure.
    EXPECT_FALSE(failing.isDone());
    c.fail(std::make_exception_ptr(NoMessage()));
    ASSERT_TRUE(failing.isFailed());
    try {
        failing.get();
        FAIL();
    } catch (const util::InvalidStateError& e) {
        std::string message = e.what();
        // The first failure gives "m", then a line break, then the text for the second one, which
        // contains its class name.
        EXPECT_EQ(message.substr(0, 2), "m\n");
        EXPECT_NE(message.find("NoMessage"), std::string::npos);
        EXPECT_EQ(e.suppressed().size(), 2u);
        // With two failures neither is singled out as the cause; both are kept as suppressed
        // errors.
        EXPECT_EQ(e.cause(), nullptr);
    }

    Promise<int> x, y, z;
    // With false as the last argument a failed part is left out of the result. Here z ends first
    // and x last, so the list reads 3, 1 although x comes first in the vector.
    auto lenient = CompletionFutures::all(std::vector{x.future(), y.future(), z.future()},
                                          collectors::toList<int>(), false);
    z.complete(3);
    y.fail(util::InvalidStateError("ignored"));
    x.complete(1);
    EXPECT_EQ(lenient.get(), (std::vector<int>{3, 1}));
}

TEST(CompletionFuturesTest, AllUnwrapsCompletionErrors) {
    // Kept as a pointer so that the check below can compare identity: the join must carry this
    // very error, not the CompletionError around it nor a copy.
    auto inner = std::make_exception_ptr(util::InvalidArgumentError("inner"));
    auto joined = CompletionFutures::all(
        std::vector{Future<int>::failed(std::make_exception_ptr(util::CompletionError(inner)))},
        collectors::toList<int>(), true);
    try {
        joined.get();
        FAIL();
    } catch (const util::InvalidStateError& e) {
        EXPECT_STREQ(e.what(), "inner");
        EXPECT_EQ(e.suppressed().front(), inner);
    }
}

// At FINEST every part's outcome is traced: values that are neither numbers nor flags (JSON
// here, which cannot be turned into a text by conversion) are named, never shown or converted.
TEST(CompletionFuturesTest, AllTracesValuesWithoutShowingThem) {
    auto logger = logging::TavoroLoggers::getLogger(CompletionFutures::logger().getName());
    auto handler = std::make_shared<support::RecordingLogHandler>();
    // The level has to be set before all() is called, because both parts are already complete and
    // their outcomes are traced during that call.
    logger->setLevel(logging::Level::FINEST);
    logger->addHandler(handler);
    using Json = nlohmann::json;
    auto joined = CompletionFutures::all(
        std::vector{Future<Json>::completed(Json{{"data", {{"token", "s3cr3t"}}}}),
                    Future<Json>::completed(Json::array({1, 2}))},
        collectors::counting<Json>(), true);
    // Undone before the first assertion: a failing ASSERT leaves the test at once and would
    // otherwise leave the handler and level on a logger obtained by name, which later tests may
    // share.
    logger->removeHandler(handler);
    logger->setLevel(std::nullopt);
    ASSERT_FALSE(joined.isFailed()) << util::errors::message(joined.error());
    EXPECT_EQ(joined.get(), 2);
    // Without this flag the test would also pass when nothing was traced, since the loop would
    // then have no message to check.
    bool traced = false;
    for (const auto& message : handler->messages()) {
        EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
        traced = traced || message.find("result=<value>") != std::string::npos;
    }
    EXPECT_TRUE(traced);
}

// Joins nest (an alveolus's loads inside its tree, trees inside the roots): one failed part that
// is already a join passes through, so the message is not repeated once per level.
TEST(CompletionFuturesTest, AJoinOfOneJoinedFailureIsThatFailure) {
    auto inner =
        CompletionFutures::all(std::vector{Future<int>::failed(util::InvalidArgumentError("a")),
                                           Future<int>::failed(util::InvalidArgumentError("b"))},
                               collectors::counting<int>(), true);
    auto outer = CompletionFutures::all(std::vector{inner}, collectors::counting<int64_t>(), true);
    ASSERT_TRUE(outer.isFailed());
    // Compares the error pointers, so a new error with the same text would not pass.
    EXPECT_EQ(outer.error(), inner.error());
    auto single =
        CompletionFutures::all(std::vector{Future<int>::failed(util::InvalidArgumentError("c"))},
                               collectors::counting<int>(), true);
    try {
        single.get();
        FAIL();
    } catch (const util::InvalidStateError& e) { // other kinds are still wrapped, as before
        EXPECT_STREQ(e.what(), "c");
        EXPECT_EQ(e.suppressed().size(), 1u);
    }
}

TEST(CompletionFuturesTest, AllFailsWhenTheCollectorThrows) {
    // The three functions make the start value, add one part and finish the result. The last one
    // throws after every part has succeeded.
    Collector<int, int, int> broken{[] { return 0; }, [](int&, const int&) {},
                                    [](int&) -> int { throw util::InvalidStateError("finish"); }};
    // The finisher's error has to end up in the returned future. If it escaped from all() instead,
    // this call would throw, or a caller waiting on the future would never get an answer.
    auto joined = CompletionFutures::all(std::vector{Future<int>::completed(1)}, broken, false);
    ASSERT_TRUE(joined.isFailed());
    EXPECT_THROW(joined.get(), util::InvalidStateError);
}

TEST(CompletionFuturesTest, ChainRunsStepsOneAfterAnother) {
    // A chain of no steps counts as a success and yields true.
    EXPECT_TRUE(CompletionFutures::chain({}, true).get());
    std::vector<std::string> calls;
    // Left open so that the chain stays inside its first step while the calls are checked.
    Promise<Unit> first;
    auto chained = CompletionFutures::chain({[&] {
                                                 calls.push_back("1");
                                                 return first.future();
                                             },
                                             [&] {
                                                 calls.push_back("2");
                                                 return Future<Unit>::completed({});
                                             }},
                                            true);
    EXPECT_EQ(calls, std::vector<std::string>{"1"});
    // Runs the second step before returning, which is why the next line can check the calls
    // without waiting.
    first.complete({});
    EXPECT_EQ(calls, (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(chained.get());
}

TEST(CompletionFuturesTest, ChainStopsOrRecovers) {
    bool secondCalled = false;
    // With true as the last argument the first failure ends the chain and becomes its result, and
    // the steps after it are not called.
    auto stop = CompletionFutures::chain(
        {[] { return Future<Unit>::failed(util::InvalidStateError("one")); },
         [&] {
             secondCalled = true;
             return Future<Unit>::completed({});
         }},
        true);
    EXPECT_THROW(stop.get(), util::InvalidStateError);
    EXPECT_FALSE(secondCalled);

    // With false a failed step does not stop the chain, and its result is that of the last step: a
    // failure followed by a success gives true.
    auto recover = CompletionFutures::chain(
        {[] { return Future<Unit>::failed(util::InvalidStateError("one")); },
         [] { return Future<Unit>::completed({}); }},
        false);
    EXPECT_TRUE(recover.get());

    // A step that throws instead of returning a failed future is treated alike: the chain goes on,
    // "hidden" is dropped and the last step's error is the one reported.
    auto thrownAtOnce = CompletionFutures::chain(
        {[]() -> Future<Unit> { throw util::InvalidStateError("hidden"); },
         [] { return Future<Unit>::failed(util::InvalidArgumentError("last")); }},
        false);
    try {
        thrownAtOnce.get();
        FAIL();
    } catch (const util::InvalidArgumentError& e) {
        EXPECT_STREQ(e.what(), "last");
    }
    // Going on after failures does not hide the last one: no later step follows that could replace
    // its result.
    auto lastFails = CompletionFutures::chain(
        {[] { return Future<Unit>::failed(util::InvalidArgumentError("only")); }}, false);
    EXPECT_THROW(lastFails.get(), util::InvalidArgumentError);
}

TEST(CompletionFuturesTest, ChainOfManySynchronousStepsDoesNotGrowTheStack) {
    // Each step is complete when it returns, so starting the next from inside the previous one's
    // continuation would nest 200000 calls. The chain has to loop over such steps instead.
    std::vector<CompletionFutures::Step> steps(200000, [] { return Future<Unit>::completed({}); });
    EXPECT_TRUE(CompletionFutures::chain(std::move(steps), true).get());
}

// Steps held open by the test: which ones started, and a way to end each.
struct HeldSteps {
    std::vector<size_t> started;
    // A deque keeps references to its elements valid when one is added at the end. A vector could
    // move the very promise whose complete() is still running.
    std::deque<Promise<Unit>> open; // a step started while one completes adds to it

    // The returned function points back at this object, which therefore has to outlive the
    // fan-out. Promises are stored in starting order, so open[n] belongs to item n as long as the
    // items are 0, 1, 2 and so on.
    auto step() {
        return [this](const size_t& item) {
            started.push_back(item);
            return open.emplace_back().future();
        };
    }
};

TEST(CompletionFuturesTest, ForEachLimitedStartsInOrderWithinTheLimit) {
    // An empty list is done at once, since no step exists whose end could complete it.
    EXPECT_TRUE(CompletionFutures::forEachLimited(std::vector<int>{}, 2, [](const int&) {
                    return Future<Unit>::completed({});
                }).isDone());
    HeldSteps steps;
    std::vector<size_t> items{0, 1, 2, 3, 4, 5, 6};
    // The first three steps start within this call; the other four wait for a place.
    auto done = CompletionFutures::forEachLimited(items, 3, steps.step());
    EXPECT_EQ(steps.started, (std::vector<size_t>{0, 1, 2}));
    // Whichever completes, the next item in order takes its place.
    size_t completed = 0;
    // The order is mixed but valid: 5 may come fourth because three completions have by then
    // started items 3, 4 and 5.
    for (size_t finished : {2, 0, 1, 5, 3, 4}) {
        steps.open[finished].complete({});
        ++completed;
        EXPECT_FALSE(done.isDone());
        // After one completion min(7, 3 + 1) = 4 steps have started. From the fourth on, all 7
        // have, and the count stays there. Item 6 is still open after the loop, so the result is
        // not done yet.
        EXPECT_EQ(steps.started.size(), std::min(items.size(), 3 + completed));
    }
    EXPECT_EQ(steps.started, items);
    steps.open[6].complete({});
    EXPECT_TRUE(done.isDone());
    EXPECT_FALSE(done.isFailed());
}

TEST(CompletionFuturesTest, ForEachLimitedStopsAtAFailureAndJoinsEveryFailure) {
    HeldSteps steps;
    auto done =
        CompletionFutures::forEachLimited(std::vector<size_t>{0, 1, 2, 3, 4, 5}, 3, steps.step());
    // Frees a place while items 3 to 5 are still waiting, so a fan-out that ignored the failure
    // would show up in the started list below.
    steps.open[1].fail(util::InvalidArgumentError("one"));
    steps.open[0].complete({});
    EXPECT_EQ(steps.started, (std::vector<size_t>{0, 1, 2})) << "a failure starts no more steps";
    EXPECT_FALSE(done.isDone()) << "the started steps are awaited";
    // Wrapped in a CompletionError to show that the join looks through it: the message below reads
    // "two", with no trace of the wrapper.
    steps.open[2].fail(std::make_exception_ptr(
        util::CompletionError(std::make_exception_ptr(util::InvalidArgumentError("two")))));
    ASSERT_TRUE(done.isFailed());
    try {
        done.get();
        FAIL();
    } catch (const util::InvalidStateError& e) {
        EXPECT_STREQ(e.what(), "one\ntwo");
        EXPECT_EQ(e.suppressed().size(), 2u);
    }

    // A step that throws is a failure too; one failure that is already a join passes as is.
    std::vector<int> calls;
    // With a limit of 1 the throw comes before item 2 could start, so just one call is recorded.
    auto thrown = CompletionFutures::forEachLimited(std::vector<int>{1, 2, 3}, 1,
                                                    [&](const int& item) -> Future<Unit> {
                                                        calls.push_back(item);
                                                        throw util::InvalidStateError("at once");
                                                    });
    EXPECT_EQ(calls, std::vector<int>{1});
    try {
        thrown.get();
        FAIL();
    } catch (const util::InvalidStateError& e) {
        EXPECT_STREQ(e.what(), "at once");
        // An InvalidStateError that is the sole failure is passed on unwrapped, so it has no
        // suppressed errors. Wrapped, it would have one.
        EXPECT_TRUE(e.suppressed().empty());
    }
}

TEST(CompletionFuturesTest, ForEachLimitedDropsEachItemOnceItsStepCompleted) {
    std::vector<std::shared_ptr<int>> items;
    // Weak pointers watch the items without keeping them alive, so expired() tells when the last
    // owner has let go.
    std::vector<std::weak_ptr<int>> watched;
    for (int i = 0; i < 4; ++i) {
        items.push_back(std::make_shared<int>(i));
        watched.push_back(items.back());
    }
    std::vector<Promise<Unit>> open(4);
    // The items are moved in and the step takes its item by reference without keeping a copy,
    // which leaves the fan-out as sole owner. With a limit of 2, items 0 and 1 start here.
    auto done = CompletionFutures::forEachLimited(
        std::move(items), 2, [&](const std::shared_ptr<int>& item) {
            return open[static_cast<size_t>(*item)].future();
        });
    // Ends step 1 and starts item 2 in its place, so item 3 is the one still waiting.
    open[1].complete({});
    EXPECT_TRUE(watched[1].expired()) << "a finished item is not held to the end";
    EXPECT_FALSE(watched[0].expired()) << "a running step's item stays";
    EXPECT_FALSE(watched[3].expired()) << "an item not yet started stays";
    // After this failure item 3 is never started. It still has to be released once step 2, already
    // running, has ended.
    open[0].fail(util::InvalidArgumentError("stop"));
    open[2].complete({});
    EXPECT_TRUE(done.isFailed());
    for (const auto& item : watched) {
        EXPECT_TRUE(item.expired()) << "skipped after the failure, still dropped";
    }
}

TEST(CompletionFuturesTest, ForEachLimitedOfManySynchronousStepsDoesNotGrowTheStack) {
    size_t count = 0;
    // Each step completes before it returns, so its place is free again at once. Refilling it by a
    // nested call would go 200000 deep; the count proves that no item was skipped or run twice.
    auto done =
        CompletionFutures::forEachLimited(std::vector<int>(200000, 1), 4, [&](const int& item) {
            count += static_cast<size_t>(item);
            return Future<int>::completed(item);
        });
    EXPECT_TRUE(done.isDone());
    EXPECT_EQ(count, 200000u);
}

TEST(CompletionFuturesTest, HandledTurnsThrowsIntoFailedResults) {
    // handled() calls the function itself and catches what it throws, so a caller deals with one
    // kind of failure. A returned future's value comes through unchanged.
    auto failed =
        CompletionFutures::handled([]() -> Future<int> { throw util::InvalidStateError("now"); });
    EXPECT_TRUE(failed.isFailed());
    EXPECT_EQ(CompletionFutures::handled([] { return Future<int>::completed(4); }).get(), 4);
}

TEST(FutureTest, ContinuationsAndFailures) {
    Promise<int> promise;
    // All continuations are attached while the promise is open, so they run when it completes with
    // 21. The value becomes 42, then the text "42", while the throwing branch fails without
    // touching its siblings.
    auto mapped = promise.future().then([](const int& v) { return v * 2; });
    auto thrown = promise.future().then(
        [](const int&) -> int { throw util::InvalidStateError("in continuation"); });
    auto recovered = thrown.exceptionally([](std::exception_ptr) { return -1; });
    // compose() takes a function that itself returns a future and yields that future's value, not
    // a future inside a future.
    auto composed = mapped.compose(
        [](const int& v) { return Future<std::string>::completed(std::to_string(v)); });
    promise.complete(21);
    EXPECT_EQ(mapped.get(), 42);
    EXPECT_THROW(thrown.get(), util::InvalidStateError);
    EXPECT_EQ(recovered.get(), -1);
    EXPECT_EQ(composed.get(), "42");
    // A promise completes once: a second attempt changes nothing and says so by returning false.
    EXPECT_FALSE(promise.complete(1));
    // Nothing completes this promise, so the wait has to end by its time limit.
    EXPECT_THROW(Promise<int>().future().get(std::chrono::milliseconds(10)), util::TimeoutError);
}

TEST(FutureConcurrencyTest, ContinuationRunsOnTheCompletingThread) {
    Promise<int> promise;
    std::thread::id ranOn;
    // Attached before the worker starts. On an already completed promise the continuation could
    // run on this thread instead.
    auto done = promise.future().then([&](const int&) { ranOn = std::this_thread::get_id(); });
    std::thread worker([&] { promise.complete(1); });
    std::thread::id workerId = worker.get_id();
    // The join also makes the worker's write to ranOn visible here, so the plain variable needs no
    // lock.
    worker.join();
    done.get();
    EXPECT_EQ(ranOn, workerId);
}

TEST(FutureConcurrencyTest, AllJoinsStagesCompletedOnManyThreads) {
    std::vector<Promise<int>> promises(64);
    std::vector<Future<int>> futures;
    for (auto& p : promises) {
        futures.push_back(p.future());
    }
    // Joined before any thread starts, so the 64 completions race with one another. A part lost or
    // counted twice would leave the join open or change the count.
    auto joined = CompletionFutures::all(futures, collectors::counting<int>(), true);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < promises.size(); ++i) {
        threads.emplace_back([&, i] { promises[i].complete(static_cast<int>(i)); });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(joined.get(), 64);
}

TEST(Tuple2Test, ValueSemantics) {
    Tuple2<std::string, int> absent(std::nullopt, std::nullopt);
    EXPECT_EQ(absent.toString(), "Tuple2(first=null, second=null)");
    EXPECT_EQ(absent, (Tuple2<std::string, int>(std::nullopt, std::nullopt)));
    // The hash starts at 1 and takes each member as hash * 59 + member, an absent member counting
    // as 43: 1 * 59 + 43 = 102, then 102 * 59 + 43 = 6061.
    EXPECT_EQ(absent.hashCode(), (59 + 43) * 59 + 43);
    Tuple2<std::string, int> pair("a", 2);
    EXPECT_EQ(pair.toString(), "Tuple2(first=a, second=2)");
    // The text "a" counts as its character code 97 and the number as itself: 156 * 59 + 2 = 9206.
    EXPECT_EQ(pair.hashCode(), (59 + 97) * 59 + 2);
    EXPECT_NE(pair, absent);
}

} // namespace
} // namespace kelpforge::core::lang
