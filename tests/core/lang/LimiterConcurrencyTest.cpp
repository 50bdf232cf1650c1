#include "core/lang/CompletionFutures.hpp"
#include "core/lang/Limiter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kelpforge::core::lang {
namespace {

// Operations answered by a few threads of their own, in no fixed order, as a transport would.
class Completers {
public:
    // Held ones answer nothing until go().
    explicit Completers(size_t threads, bool held = false) : held_(held) {
        for (size_t i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { loop(); });
        }
    }
    ~Completers() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    void go() {
        {
            std::lock_guard guard(lock_);
            held_ = false;
        }
        wake_.notify_all();
    }

    Future<int> answer(int value) {
        Promise<int> promise;
        {
            std::lock_guard guard(lock_);
            pending_.emplace_back(promise, value);
        }
        wake_.notify_one();
        return promise.future();
    }

private:
    void loop() {
        std::unique_lock guard(lock_);
        while (true) {
            wake_.wait(guard, [this] { return stopping_ || (!held_ && !pending_.empty()); });
            if (held_ || pending_.empty()) {
                return;
            }
            auto [promise, value] = pending_.front();
            pending_.pop_front();
            guard.unlock();
            // Completing starts the next operations on this thread: never under our lock.
            promise.complete(value);
            guard.lock();
        }
    }

    std::mutex lock_; // guards pending_, held_ and stopping_
    std::condition_variable wake_;
    std::deque<std::pair<Promise<int>, int>> pending_;
    bool held_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Counts operations in flight and keeps the highest count seen.
struct InFlight {
    std::atomic<int> now{0};
    std::atomic<int> highest{0};

    void enter() {
        int current = ++now;
        int seen = highest.load();
        while (current > seen && !highest.compare_exchange_weak(seen, current)) {
        }
    }
    void leave() { --now; }
};

TEST(LimiterConcurrencyTest, SubmittersOnManyThreadsNeverExceedTheLimit) {
    Completers completers(4, true);
    Limiter limiter(3);
    InFlight inFlight;
    constexpr int kPerThread = 500;
    std::vector<std::vector<Future<int>>> results(6);
    std::vector<std::thread> submitters;
    for (size_t t = 0; t < results.size(); ++t) {
        submitters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                results[t].push_back(limiter.submit([&, i] {
                    inFlight.enter();
                    // The place is given back after this observer ran, before the result ends.
                    return completers.answer(i).whenComplete(
                        [&](const int*, std::exception_ptr) { inFlight.leave(); });
                }));
            }
        });
    }
    for (auto& submitter : submitters) {
        submitter.join();
    }
    EXPECT_EQ(inFlight.now.load(), 3) << "the first ones start at once, the others wait";
    completers.go();
    for (const auto& perThread : results) {
        for (int i = 0; i < kPerThread; ++i) {
            EXPECT_EQ(perThread[static_cast<size_t>(i)].get(std::chrono::seconds(30)), i);
        }
    }
    EXPECT_EQ(inFlight.highest.load(), 3);
    EXPECT_EQ(inFlight.now.load(), 0);
}

// A result's continuation may submit to the same limiter (as a resolution waiting on another
// does): it runs on the completing thread holding no lock of the limiter, so nothing deadlocks.
TEST(LimiterConcurrencyTest, AContinuationMaySubmitAgain) {
    Completers completers(2);
    Limiter limiter(1);
    std::atomic<int> rounds{0};
    Promise<Unit> finished;
    std::function<void()> again = [&] {
        limiter.submit([&] { return completers.answer(rounds.load()); })
            .then([&](const int& round) {
                if (++rounds < 200) {
                    again();
                } else {
                    finished.complete({});
                }
                return round;
            });
    };
    again();
    finished.future().get(std::chrono::seconds(30));
    EXPECT_EQ(rounds.load(), 200);
}

TEST(LimiterConcurrencyTest, ForEachLimitedFansOutInOrderAcrossThreads) {
    Completers completers(4);
    InFlight inFlight;
    std::mutex startedLock; // guards started
    std::vector<int> started;
    std::vector<int> items(10000);
    for (size_t i = 0; i < items.size(); ++i) {
        items[i] = static_cast<int>(i);
    }
    auto done = CompletionFutures::forEachLimited(items, 8, [&](const int& item) {
        inFlight.enter();
        {
            std::lock_guard guard(startedLock);
            started.push_back(item);
        }
        // Every hundredth answer comes at once, on whichever thread started the step.
        Future<int> answer =
            item % 100 == 0 ? Future<int>::completed(item) : completers.answer(item);
        return answer.whenComplete([&](const int*, std::exception_ptr) { inFlight.leave(); });
    });
    done.get(std::chrono::seconds(60));
    std::lock_guard guard(startedLock);
    EXPECT_EQ(started, items);
    EXPECT_LE(inFlight.highest.load(), 8);
    EXPECT_GT(inFlight.highest.load(), 1);
}

TEST(LimiterConcurrencyTest, ForEachLimitedFailuresOnOtherThreadsAreJoined) {
    Completers completers(4);
    std::atomic<int> steps{0};
    auto done = CompletionFutures::forEachLimited(
        std::vector<int>(1000, 0), 4, [&](const int&) -> Future<Unit> {
            ++steps;
            return completers.answer(0).then(
                [](const int&) -> Unit { throw util::InvalidArgumentError("refused"); });
        });
    ASSERT_TRUE(done.wait(std::chrono::seconds(30)));
    ASSERT_TRUE(done.isFailed());
    // Every step fails, so the first completion already stops the fan-out: no place was
    // filled twice (fewer when the failure came before the last places were).
    EXPECT_GE(steps.load(), 1);
    EXPECT_LE(steps.load(), 4);
    try {
        done.get();
        FAIL();
    } catch (const util::InvalidStateError& e) {
        EXPECT_EQ(static_cast<int>(e.suppressed().size()), steps.load());
    }
}

} // namespace
} // namespace kelpforge::core::lang
