#include "core/configuration/process/ProcessSettings.hpp"
#include "core/http/Registrations.hpp"
#include "core/kube/Registrations.hpp"
#include "core/lang/placeholder/Registrations.hpp"
#include "core/service/Registrations.hpp"
#include "core/service/Registry.hpp"
#include "core/service/Scheduler.hpp"
#include "core/service/alveolus/ConditionAwaiter.hpp"
#include "core/service/alveolus/Registrations.hpp"
#include "core/util/Errors.hpp"
#include "logging/TavoroLoggers.hpp"
#include "support/RecordingLogHandler.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/apiserver/ApiServer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelpforge::core::service::alveolus {
namespace {

namespace apiserver = ::kelpforge::testsupport::apiserver;
using namespace std::chrono_literals;
using descriptor::Manifest;
using Op = Manifest::JsonPointerOperator;
using Descriptor = AlveolusHandler::LoadedDescriptor;

// Used twice: as the retry interval given to the awaiter and as the unit of letTicksPass, so the
// two have to stay the same number.
constexpr int64_t kPeriodMs = 10;
constexpr int64_t kLong = 60000; // a deadline no test reaches
const std::string kNamespacePath = "/api/v1/namespaces/demo";
const std::string kNamespace =
    R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"demo"}})";

// The namespace is fixed to default, matching the metadata that configMap() writes. If the two
// differed, scripts and read counts would look at a path the awaiter never asks for.
std::string configMapPath(const std::string& name) {
    return "/api/v1/namespaces/default/configmaps/" + name;
}
std::string configMap(const std::string& name) {
    return R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":")" + name +
           R"(","namespace":"default"},"data":{}})";
}

// A test on /status/phase. The value stays empty for MISSING, which compares with nothing.
Manifest::AwaitCondition phase(Op op, std::optional<std::string> value) {
    Manifest::AwaitCondition condition;
    condition.setType(Manifest::AwaitConditionType::JSON_POINTER);
    condition.setPointer("/status/phase");
    condition.setOperatorType(op);
    condition.setValue(std::move(value));
    return condition;
}

// The command is left out by the tests that await "apply", and named when the group is meant for a
// delete.
Manifest::AwaitConditions group(Manifest::ConditionOperator op,
                                std::vector<Manifest::AwaitCondition> conditions,
                                std::optional<std::string> command = std::nullopt) {
    Manifest::AwaitConditions out;
    out.setOperator(op);
    out.setConditions(std::move(conditions));
    out.setCommand(std::move(command));
    return out;
}

// The await flag asks for the wait on the object itself, and the groups add conditions; the tests
// combine them freely. The name and both paths reappear word for word in the expected messages and
// log lines.
Descriptor descriptor(const std::string& content, bool await,
                      std::vector<Manifest::AwaitConditions> groups = {},
                      const std::string& name = "demo-entry") {
    Manifest::Descriptor entry;
    entry.setName(name);
    entry.setAwait(await);
    // Without groups the field is left unset rather than set to an empty list.
    if (!groups.empty()) {
        entry.setAwaitConditions(std::move(groups));
    }
    return Descriptor(entry, content, "json", "/bundle/kelpforge/kubernetes/demo.json",
                      "kelpforge/kubernetes/demo.json");
}

// Gives the message of the exception that ended the wait, or an empty text when the wait
// succeeded, so a test that expects a time-out message also fails on an unexpected success.
std::string failureOf(const lang::Future<lang::Unit>& result) {
    try {
        result.get(20s);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The awaiter of a run wired to the API server stand-in, polling every 10 ms, its FINEST lines
// recorded.
class ConditionAwaiterConcurrencyTest : public testing::Test {
protected:
    void SetUp() override {
        home_ = temporary_.path();
        logger_ = logging::TavoroLoggers::getLogger(ConditionAwaiter::kClassName);
        // The retry and progress lines are FINEST, so without this level the counts of log lines
        // would stay at zero.
        logger_->setLevel(logging::Level::FINEST);
        logger_->addHandler(handler_);
    }

    // The registry closes first, so the waits still running end while the handler is attached.
    // Logger and settings are shared by the whole process, so whatever is left behind here would
    // reach the next test.
    void TearDown() override {
        closeRegistry();
        logger_->removeHandler(handler_);
        logger_->setLevel(std::nullopt);
        for (const auto& key : keys_) {
            configuration::ProcessSettings::remove(key);
        }
    }

    // Harmless when repeated: a test may close the registry itself, and TearDown then finds the
    // pointer empty.
    void closeRegistry() {
        if (registry_) {
            registry_->close();
            registry_.reset();
        }
    }

    // Builds and starts a registry from default settings overlaid with the given ones; passing a
    // retryInterval of "0", for example, replaces the default "10". The reference stays valid
    // after closeRegistry(), because awaiter_ shares ownership, but a second call replaces
    // awaiter_.
    ConditionAwaiter& awaiter(const std::map<std::string, std::string>& settings = {}) {
        std::map<std::string, std::string> all{
            {"user.home", home_.string()},
            {"kubeconfig", "explicit"},
            {"kelpforge.kube.api", server_.baseUrl()},
            {"kelpforge.awaiter.retryInterval", std::to_string(kPeriodMs)}};
        for (const auto& [key, value] : settings) {
            all[key] = value;
        }
        for (const auto& [key, value] : all) {
            // The key is noted before the setting is written, so TearDown also removes it when a
            // later step of this method throws.
            keys_.push_back(key);
            configuration::ProcessSettings::set(key, value);
        }
        auto table = service::registrations();
        for (auto& row : lang::placeholder::registrations()) {
            table.push_back(std::move(row));
        }
        // The elements of a braced list are const, so these rows are copied, whereas the loop
        // above can move its own.
        for (auto rows :
             {http::registrations(), kube::registrations(), alveolus::registrations()}) {
            table.insert(table.end(), rows.begin(), rows.end());
        }
        // The registry is stored before it starts. If start() or the lookup below throws, TearDown
        // still finds it and closes it.
        registry_ = std::make_unique<Registry>(std::move(table));
        registry_->start();
        awaiter_ = registry_->get<ConditionAwaiter>();
        return *awaiter_;
    }

    // The registry's own scheduler, so closing the registry affects the waits that run on it. It
    // dereferences registry_, which is null before awaiter() and after closeRegistry().
    std::shared_ptr<lang::ScheduledExecutor> scheduler() {
        return registry_->get<Scheduler>()->scheduledExecutorService();
    }

    // Counts GET requests for exactly this path, working on a copy of the journal because polling
    // may go on meanwhile.
    size_t reads(const std::string& path) const {
        auto journal = server_.journal();
        return static_cast<size_t>(
            std::count_if(journal.begin(), journal.end(),
                          [&](const auto& e) { return e.method == "GET" && e.path == path; }));
    }

    // rfind with position 0 can match only at the start of the message, so a prefix that turns up
    // further inside does not count.
    size_t linesStartingWith(const std::string& prefix) const {
        auto messages = handler_->messages();
        return static_cast<size_t>(std::count_if(messages.begin(), messages.end(),
                                                 [&](auto& m) { return m.rfind(prefix, 0) == 0; }));
    }

    // Runs a task on the scheduler after `periods` periods and waits for it: every tick due
    // before it has run by then (the scheduler has one thread).
    void letTicksPass(int periods) {
        // The task is empty, since only its due time matters: 5 periods of 10 ms make it due after
        // 50 ms. Waiting on the future brings back a failure of the scheduler instead of hanging.
        scheduler()
            ->schedule(std::chrono::milliseconds(kPeriodMs * periods), [] {})
            .future()
            .get(10s);
    }

    // The stand-in, as a real server, reports a namespace as Active.
    void seedNamespace() { server_.seed(apiserver::Json::parse(kNamespace)); }

    // Members are destroyed from the last to the first, so the server outlives the registry and
    // the awaiter that talk to it.
    apiserver::ApiServer server_;
    support::TemporaryFolder temporary_{"awaiter"};
    std::filesystem::path home_;
    std::vector<std::string> keys_;
    std::shared_ptr<support::RecordingLogHandler> handler_ =
        std::make_shared<support::RecordingLogHandler>();
    std::shared_ptr<logging::TavoroLogger> logger_;
    std::unique_ptr<Registry> registry_;
    std::shared_ptr<ConditionAwaiter> awaiter_;
};

TEST_F(ConditionAwaiterConcurrencyTest, NothingAwaitedForTheCommandSendsNothing) {
    auto& subject = awaiter();
    // An executor of its own, so that started() shows whether these awaits scheduled anything at
    // all.
    auto idle = std::make_shared<lang::ScheduledExecutor>("test.idle");
    // Holds when /status/phase is absent. It targets delete, so the "apply" case below must ignore
    // it.
    auto absent = group(Manifest::ConditionOperator::ALL, {phase(Op::MISSING, {})}, "DELETE");
    for (const auto& [command, d] : std::vector<std::pair<std::string, Descriptor>>{
             {"apply", descriptor(kNamespace, false)},
             {"apply", descriptor(kNamespace, false, {absent})},
             {"delete", descriptor(kNamespace, false)}}) {
        auto result = subject.await(command, d, idle, kLong);
        // The future must already be complete on return, since nothing is left that could complete
        // it later.
        EXPECT_TRUE(result.isDone() && !result.isFailed()) << command;
    }
    EXPECT_FALSE(idle->started());
    EXPECT_EQ(0U, server_.journalSize());

    // The group written "DELETE" does target delete: it polls.
    server_.seed(apiserver::Json::parse(configMap("cm")));
    // The await flag is off, so the group alone makes this poll, and "delete" matches "DELETE"
    // despite the case. The stored ConfigMap has no status, so MISSING holds at the first read and
    // one GET is enough.
    auto targeted =
        subject.await("delete", descriptor(configMap("cm"), false, {absent}), scheduler(), kLong);
    EXPECT_NO_THROW(targeted.get(20s));
    EXPECT_EQ(1U, reads(configMapPath("cm")));
}

TEST_F(ConditionAwaiterConcurrencyTest, ExistenceWaitEndsAtTheFirstAnswerOfTheObject) {
    server_.script("GET", kNamespacePath,
                   {apiserver::Answer::text(404, "{}"), apiserver::Answer::text(404, "{}"),
                    apiserver::Answer::json(200, apiserver::Json::parse(kNamespace))},
                   true);
    // The object expression awaiter() is evaluated before the arguments, as C++17 guarantees, so
    // scheduler() finds a started registry.
    auto result = awaiter().await("apply", descriptor(kNamespace, true), scheduler(), kLong);
    EXPECT_NO_THROW(result.get(20s));
    // One read for each scripted answer: 404, 404, 200. The two misses give the two retry lines
    // and the hit gives the single "reached" line.
    EXPECT_EQ(3U, reads(kNamespacePath));
    EXPECT_EQ(2U, linesStartingWith("Will retry the condition resource exists for descriptor "));
    EXPECT_EQ(1U, linesStartingWith("Condition for descriptor 'demo-entry' "
                                    "(kelpforge/kubernetes/demo.json from "
                                    "/bundle/kelpforge/kubernetes/demo.json: Namespace demo) "
                                    "reached: resource exists"));
}

TEST_F(ConditionAwaiterConcurrencyTest, ConditionsAreCheckedOnlyOnceTheObjectExists) {
    // Not created yet, created without status, then Active.
    auto created = apiserver::Json::parse(kNamespace);
    auto active = created;
    active["status"] = {{"phase", "Active"}};
    server_.script("GET", kNamespacePath,
                   {apiserver::Answer::text(404, "{}"), apiserver::Answer::json(200, created),
                    apiserver::Answer::json(200, active)},
                   true);
    auto d = descriptor(kNamespace, true,
                        {group(Manifest::ConditionOperator::ALL, {phase(Op::EQUALS, "Active")})});
    EXPECT_NO_THROW(awaiter().await("apply", d, scheduler(), kLong).get(20s));
    // The 404 keeps the existence wait going, the first 200 ends it, and the condition makes a
    // read of its own that finds Active: three in all.
    EXPECT_EQ(3U, reads(kNamespacePath));
}

// The time-out is 50 ms, a few ticks of 10 ms. A wait for absence is also described as "resource
// exists", so the delete case expects the same text as the first one.
TEST_F(ConditionAwaiterConcurrencyTest, TimesOutWithTheEntryNameAndTheConditionDescription) {
    seedNamespace();
    auto& subject = awaiter();
    struct Case {
        std::string command;
        Descriptor descriptor;
        std::string message;
    };
    const std::vector<Case> cases{
        {"apply", descriptor(configMap("never"), true),
         "Timeout awaiting demo-entry, condition: resource exists"},
        {"delete", descriptor(kNamespace, true),
         "Timeout awaiting demo-entry, condition: resource exists"},
        {"apply",
         descriptor(kNamespace, false,
                    {group(Manifest::ConditionOperator::ALL, {phase(Op::EQUALS, "Gone")})}),
         "Timeout awaiting demo-entry, condition: Manifest.AwaitCondition(type=JSON_POINTER, "
         "pointer=/status/phase, operatorType=EQUALS, conditionType=null, value=Gone)"},
    };
    for (const auto& c : cases) {
        auto result = subject.await(c.command, c.descriptor, scheduler(), 50);
        try {
            result.get(20s);
            // A non-fatal failure, so the remaining cases still run.
            ADD_FAILURE() << c.message << ": no time-out";
        } catch (const util::InvalidArgumentError& e) {
            EXPECT_EQ(c.message, e.what());
        }
    }
}

TEST_F(ConditionAwaiterConcurrencyTest, OneDeadlineServesTheExistenceWaitAndTheConditions) {
    // The existence answer comes after most of the time-out: the condition gets what is left,
    // not a time-out of its own.
    auto object = apiserver::Json::parse(kNamespace);
    object["status"] = {{"phase", "Terminating"}};
    apiserver::Answer slow = apiserver::Answer::json(200, object);
    // Uses up 600 ms of the 1000 ms given below, which leaves about 400 ms for the condition.
    slow.delay = 600ms;
    server_.script("GET", kNamespacePath, {slow, apiserver::Answer::json(200, object)}, true);
    auto d = descriptor(kNamespace, true,
                        {group(Manifest::ConditionOperator::ALL, {phase(Op::EQUALS, "Active")})});
    auto failure = failureOf(awaiter().await("apply", d, scheduler(), 1000));
    // The message has to name the condition: the existence wait succeeded, so the deadline fell in
    // the second stage.
    EXPECT_NE(std::string::npos, failure.find("value=Active")) << failure;
    // About 40 condition reads at 10 ms in the 400 ms left; a fresh time-out would give 100.
    EXPECT_LT(reads(kNamespacePath), 70U);
}

TEST_F(ConditionAwaiterConcurrencyTest, AnyGroupEndsAtItsFirstConditionAndStopsTheOthers) {
    seedNamespace();
    auto& subject = awaiter();
    auto holds = phase(Op::EQUALS, "Active");
    auto never = phase(Op::EQUALS, "Gone");

    auto any = subject.await(
        "apply",
        descriptor(kNamespace, false, {group(Manifest::ConditionOperator::ANY, {never, holds})}),
        scheduler(), kLong);
    EXPECT_NO_THROW(any.get(20s));
    // The losing condition no longer polls: no read after the group completed.
    letTicksPass(2);
    auto afterward = reads(kNamespacePath);
    letTicksPass(10);
    EXPECT_EQ(afterward, reads(kNamespacePath));

    // ALL within a group, and ALL across groups whatever each group's operator.
    for (const auto& d :
         {descriptor(kNamespace, false, {group(Manifest::ConditionOperator::ALL, {never, holds})}),
          descriptor(kNamespace, false,
                     {group(Manifest::ConditionOperator::ANY, {holds}),
                      group(Manifest::ConditionOperator::ANY, {never})})}) {
        // In both descriptors one condition holds and "Gone" never does. The second puts them in
        // separate ANY groups, each satisfied by a single condition, so it can time out only if
        // every group is required.
        auto failure = failureOf(subject.await("apply", d, scheduler(), 60));
        EXPECT_NE(std::string::npos,
                  failure.find("Timeout awaiting demo-entry, condition: "
                               "Manifest.AwaitCondition(type=JSON_POINTER, pointer=/status/phase, "
                               "operatorType=EQUALS, conditionType=null, value=Gone)"))
            << failure;
    }
}

TEST_F(ConditionAwaiterConcurrencyTest, AbsenceNeedsEveryObjectGone) {
    // "a" is gone from the start; "b" answers 200 twice before it is gone too.
    server_.script("GET", configMapPath("b"),
                   {apiserver::Answer::json(200, apiserver::Json::parse(configMap("b"))),
                    apiserver::Answer::json(200, apiserver::Json::parse(configMap("b"))),
                    apiserver::Answer::text(404, "{}")},
                   true);
    std::string both = "[" + configMap("a") + "," + configMap("b") + "]";
    auto& subject = awaiter();
    EXPECT_NO_THROW(subject.await("delete", descriptor(both, true), scheduler(), kLong).get(20s));
    EXPECT_EQ(3U, reads(configMapPath("b")));
    // "a" was read again on every tick although it was gone at the first, so each check asks for
    // all objects afresh instead of remembering earlier answers.
    EXPECT_EQ(3U, reads(configMapPath("a")));

    // One still there: not done, whatever the other answers.
    server_.seed(apiserver::Json::parse(configMap("b")));
    server_.clearScripts();
    // "a" was never stored and still answers as missing, so "b" alone holds the wait open until
    // the 50 ms are over.
    auto failure = failureOf(subject.await("delete", descriptor(both, true), scheduler(), 50));
    EXPECT_EQ("Timeout awaiting demo-entry, condition: resource exists", failure);
}

TEST_F(ConditionAwaiterConcurrencyTest, DryRunEndsEveryWaitAtTheFirstTick) {
    auto& subject =
        awaiter({{"kelpforge.kube.dryRun", "true"}, {"kelpforge.kube.skipDryRunForGet", "false"}});
    // Nothing is seeded, so neither the existence wait nor this condition could be met by a real
    // read.
    auto conditions = group(Manifest::ConditionOperator::ALL, {phase(Op::EQUALS, "Active")});
    auto onDelete =
        group(Manifest::ConditionOperator::ALL, {phase(Op::EQUALS, "Active")}, "delete");
    EXPECT_NO_THROW(
        subject.await("apply", descriptor(kNamespace, true, {conditions}), scheduler(), kLong)
            .get(20s));
    EXPECT_NO_THROW(
        subject.await("delete", descriptor(kNamespace, true, {onDelete}), scheduler(), kLong)
            .get(20s));
    EXPECT_EQ(0U, linesStartingWith("Will retry"));
    // Two awaits with two stages each, existence and then the group, give four "reached" lines.
    EXPECT_EQ(4U, linesStartingWith("Condition for descriptor "));
}

TEST_F(ConditionAwaiterConcurrencyTest, DeleteUnderDryRunEndsEvenWhenReadsReachTheCluster) {
    seedNamespace();
    auto& subject =
        awaiter({{"kelpforge.kube.dryRun", "true"}, {"kelpforge.kube.skipDryRunForGet", "true"}});
    EXPECT_NO_THROW(
        subject.await("delete", descriptor(kNamespace, true), scheduler(), kLong).get(20s));
    // The namespace is stored and nothing removes it, so the read finds it present. The wait must
    // still end after this one read, because a dry run deletes nothing and absence would never
    // come.
    EXPECT_EQ(1U, reads(kNamespacePath));
}

TEST_F(ConditionAwaiterConcurrencyTest, LogLinesNameTheObjectsNeverTheirContent) {
    const std::string secret = R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"creds",)"
                               R"("namespace":"default"},"data":{"password":"c2VjcmV0LXZhbHVl"}})";
    auto stored = apiserver::Json::parse(secret);
    // A miss, a server error and a hit, so the lines logged for each of these outcomes are covered
    // by the search for the value below.
    server_.script("GET", "/api/v1/namespaces/default/secrets/creds",
                   {apiserver::Answer::text(404, "{}"), apiserver::Answer::text(500, "{}"),
                    apiserver::Answer::json(200, stored)},
                   true);
    Manifest::AwaitCondition password;
    password.setType(Manifest::AwaitConditionType::JSON_POINTER);
    password.setPointer("/data/password");
    password.setOperatorType(Op::NOT_EQUALS);
    // Any stored password other than this one satisfies NOT_EQUALS, so the condition is met while
    // the awaiter has the sensitive value in hand.
    password.setValue("other");
    auto d = descriptor(secret, true, {group(Manifest::ConditionOperator::ALL, {password})});
    EXPECT_NO_THROW(awaiter().await("apply", d, scheduler(), kLong).get(20s));
    auto messages = handler_->messages();
    ASSERT_FALSE(messages.empty());
    for (const auto& message : messages) {
        EXPECT_EQ(std::string::npos, message.find("c2VjcmV0LXZhbHVl")) << message;
    }
    // At least two lines, one for the existence wait and one for the condition, and both identify
    // the object by kind, namespace and name.
    EXPECT_GE(linesStartingWith("Condition for descriptor 'demo-entry' "
                                "(kelpforge/kubernetes/demo.json from "
                                "/bundle/kelpforge/kubernetes/demo.json: Secret default/creds)"),
              2U);
}

// A check whose answers the test gives by hand.
class HandCheck {
public:
    ConditionAwaiter::Check check() {
        // The returned function captures this object, so the object must outlive every task that
        // may still call it.
        return [this] {
            std::lock_guard guard(lock_);
            pending_.emplace_back();
            changed_.notify_all();
            return pending_.back().future();
        };
    }
    // Waits until the check ran `count` times.
    void awaitCalls(size_t count) {
        std::unique_lock guard(lock_);
        // ASSERT_TRUE returns from this helper alone; the calling test records the failure and
        // carries on. The count is a minimum, so later calls do no harm.
        ASSERT_TRUE(changed_.wait_for(guard, 20s, [&] { return pending_.size() >= count; }));
    }
    size_t calls() {
        std::lock_guard guard(lock_);
        return pending_.size();
    }
    void answer(size_t call, bool value) {
        lang::Promise<bool> promise;
        {
            std::lock_guard guard(lock_);
            // at() throws for a call that has not happened yet, hence awaitCalls() first. The
            // promise is copied out because a new check may grow the vector and move its elements.
            promise = pending_.at(call);
        }
        // Completed without the lock: code waiting on the future may run on this thread, and if it
        // reached the check again it would block on the same mutex.
        promise.complete(value);
    }

private:
    std::mutex lock_; // guards pending_
    std::condition_variable changed_;
    // In call order and never shortened, so the index is the number of the call and the size is
    // the number of calls so far.
    std::vector<lang::Promise<bool>> pending_;
};

TEST_F(ConditionAwaiterConcurrencyTest, NoNewCheckWhileTheLastOneWaitsForItsAnswer) {
    auto& subject = awaiter();
    HandCheck hand;
    auto task = subject.withRetry(scheduler(), ConditionAwaiter::Clock::now() + 60s,
                                  descriptor(kNamespace, true), "by hand", hand.check());
    hand.awaitCalls(1);
    // Five periods, 50 ms, pass with the first check unanswered, and none of those ticks may start
    // another one.
    letTicksPass(5);
    EXPECT_EQ(1U, hand.calls());
    hand.answer(0, false);
    // The answer false must lead to a second check. The task stays open until that one is answered
    // as well.
    hand.awaitCalls(2);
    EXPECT_FALSE(task.future().isDone());
    hand.answer(1, true);
    EXPECT_NO_THROW(task.future().get(20s));
    // Leaves time for ticks that would still come if the polling had not stopped at the answer
    // true.
    letTicksPass(5);
    EXPECT_EQ(2U, hand.calls());
    // An answer after the end changes nothing.
    EXPECT_NO_THROW(task.future().get(1s));
}

TEST_F(ConditionAwaiterConcurrencyTest, ACheckThatNeverAnswersStillEndsAtTheDeadline) {
    auto& subject = awaiter();
    HandCheck hand;
    auto task = subject.withRetry(scheduler(), ConditionAwaiter::Clock::now() + 30ms,
                                  descriptor(kNamespace, true), "by hand", hand.check());
    try {
        task.future().get(20s);
        FAIL() << "no time-out";
    } catch (const util::InvalidArgumentError& e) {
        EXPECT_EQ(std::string("Timeout awaiting demo-entry, condition: by hand"), e.what());
    }
    // The deadline ended the task although its one check was still open, so the time-out cannot
    // depend on a check coming back.
    EXPECT_EQ(1U, hand.calls());
    hand.answer(0, true); // late: ignored
}

TEST_F(ConditionAwaiterConcurrencyTest, FailedChecksAreRetriedUntilTheDeadline) {
    auto& subject = awaiter();
    std::atomic<int> calls{0};
    auto task = subject.withRetry(
        scheduler(), ConditionAwaiter::Clock::now() + 50ms, descriptor(kNamespace, true), "by hand",
        [&calls]() -> lang::Future<bool> {
            // Alternates two ways to fail: odd calls return a failed future, even calls throw
            // straight out of the check. Both have to count as "try again".
            if (++calls % 2 == 0) {
                throw util::InvalidStateError("refused");
            }
            return lang::Future<bool>::failed(util::InvalidStateError("unreachable"));
        });
    try {
        task.future().get(20s);
        FAIL() << "no time-out";
    } catch (const util::InvalidArgumentError& e) {
        EXPECT_EQ(std::string("Timeout awaiting demo-entry, condition: by hand"), e.what());
        // The time-out carries an underlying error as its cause, so the reason for the failing
        // checks is not lost.
        EXPECT_NE(nullptr, e.cause());
    }
    // About five ticks fit into 50 ms. Three calls are enough to show a retry after a failed
    // future (call 1) and after a throw (call 2).
    EXPECT_GE(calls.load(), 3);
    EXPECT_GE(linesStartingWith("waiting for 'demo-entry' "), 3U);
}

TEST_F(ConditionAwaiterConcurrencyTest, PendingWaitsFailWithACancellationWhenTheRegistryCloses) {
    auto& subject = awaiter();
    HandCheck hand;
    auto handMade = subject.withRetry(scheduler(), ConditionAwaiter::Clock::now() + 60s,
                                      descriptor(kNamespace, true), "by hand", hand.check());
    auto polling = subject.await("apply", descriptor(configMap("never"), true), scheduler(), kLong);
    auto cancelled = subject.withRetry(scheduler(), ConditionAwaiter::Clock::now() + 60s,
                                       descriptor(kNamespace, true), "by hand", hand.check());
    // Cancelled before the close, to show that it ends with the same error as the waits that the
    // close interrupts.
    cancelled.cancel();
    // Makes sure a check is in flight when the registry closes. The cancelled task shares this
    // HandCheck and may have called it too, which a minimum count allows.
    hand.awaitCalls(1);
    closeRegistry();
    for (const auto& result : {handMade.future(), polling, cancelled.future()}) {
        EXPECT_THROW(result.get(20s), lang::CancelledError);
    }
    hand.answer(0, true); // the answer of a check in flight at close finds the task ended
    EXPECT_THROW(handMade.future().get(1s), lang::CancelledError);

    // A scheduler already stopped starts nothing.
    auto stopped = std::make_shared<lang::ScheduledExecutor>("test.stopped");
    stopped->shutdownNow();
    // The earlier registry is closed, so awaiter() starts a fresh one. The stopped executor is
    // passed in place of scheduler(), and the future must fail at once rather than wait for the
    // distant deadline.
    auto late = awaiter().await("apply", descriptor(kNamespace, true), stopped, kLong);
    EXPECT_THROW(late.get(20s), lang::CancelledError);
}

TEST_F(ConditionAwaiterConcurrencyTest, RefusesARetryIntervalThatIsNotPositive) {
    // The error comes out of awaiter() itself, while the registry is started or the awaiter looked
    // up, so no wait can begin with such an interval.
    EXPECT_THROW(awaiter({{"kelpforge.awaiter.retryInterval", "0"}}), util::InvalidArgumentError);
}

} // namespace
} // namespace kelpforge::core::service::alveolus
