/*
 * Checks that rules give the same results when several threads judge their first documents at the
 * same moment. A latch lines the threads up, each writes its findings or failures as text into a
 * slot of its own, and the slots are compared after the join. One test shares a single rule among
 * the threads and makes a new one each round. The other lets each thread create the whole built-in
 * catalogue and compares the outcomes with a later run on the test's own thread.
 */
#include "core/command/impl/lint/builtin/CheckValue.hpp"

#include "RuleCases.hpp"

#include <latch>
#include <thread>

namespace kelpforge::core::command::impl::lint::builtin::testing {
namespace {

// Rules compile a pointer on the first document of its kind, and the built-in rules share their
// tables: threads that judge the first documents of a run at once all meet the first compile.

constexpr size_t kThreads = 8;

// Runs the judgement on every thread at once and gives each thread's outcome.
template <class F>
std::vector<std::vector<std::string>> onEveryThread(F judge) {
    // The count must equal the number of threads started: with fewer arrivals, those waiting would
    // never be released. Without the latch, early threads could finish before late ones begin.
    std::latch start(kThreads);
    // Sized up front so that each thread assigns only its own element and the vector never
    // reallocates; no lock is needed.
    std::vector<std::vector<std::string>> outcomes(kThreads);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it; the other locals are
        // captured by reference and outlive the threads thanks to the joins below. All threads
        // call the same judge object.
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            outcomes[t] = judge();
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    return outcomes;
}

// Turns a result into plain lines that can be compared across threads. A failure becomes a line
// too, so a thread that failed differs from one that merely found nothing.
std::vector<std::string> texts(const LintingCheck& rule,
                               const lang::Future<std::vector<LintError>>& result) {
    std::vector<std::string> out;
    if (result.isFailed()) {
        out.push_back(rule.name() + " failed: " + util::errors::message(result.error()));
        return out;
    }
    for (const auto& finding : result.get()) {
        out.push_back(rule.name() + " " + finding.toString());
    }
    return out;
}

// Reads one member per kind, the Deployment's only when its condition holds; a missing member is
// the framework's finding, which names the pointer.
class MemberCheck : public CheckValue {
public:
    // In a JSON Pointer, ~1 stands for a slash inside a member name, so x~1y reads the member
    // 'x/y'. The Deployment condition receives a null pointer when /spec/paused is absent, hence
    // the test before is_null.
    MemberCheck()
        : CheckValue({"Pod", "Deployment", "CronJob"},
                     {{"Pod", "/spec/hostPID"},
                      {"Deployment", "/spec/replicas"},
                      {"CronJob", "/spec/jobTemplate/spec/template/spec/x~1y"}},
                     Conditions(std::map<std::string, Condition>{
                         {"Deployment", Condition("/spec/paused", [](const json::Json* value) {
                              return !value || value->is_null();
                          })}})) {}
    std::string description() const override { return ""; }
    std::string name() const override { return "member"; }
    std::string remediation() const override { return ""; }

protected:
    std::string_view className() const override { return "test.MemberCheck"; }
    std::vector<LintError> doValidate(const LintableDescriptor&, const json::Json& value) override {
        return {warning("value " + value.dump())};
    }
};

TEST(LazyPointersConcurrencyTest, ThreadsJudgingTheFirstDocumentsOfAKindAtOnceAllReadTheirValue) {
    const std::vector<Descriptor> documents{
        Descriptor("demo", "pod", yaml("{kind: Pod, spec: {hostPID: true}}")),
        Descriptor("demo", "bare-pod", yaml("{kind: Pod, spec: {}}")),
        Descriptor("demo", "app", yaml("{kind: Deployment, spec: {replicas: 2}}")),
        Descriptor("demo", "paused", yaml("{kind: Deployment, spec: {replicas: 2, paused: true}}")),
        Descriptor(
            "demo", "cron",
            yaml("{kind: CronJob, spec: {jobTemplate: {spec: {template: {spec: {x/y: 1}}}}}}")),
        Descriptor("demo", "bare-cron", yaml("{kind: CronJob}")),
    };
    // The message shows the pointer as it was written, with the escape kept, even though this
    // document has no spec at all.
    const std::string cronMissing = "member LintError(level=ERROR, message=No "
                                    "'/spec/jobTemplate/spec/template/spec/x~1y' in 'bare-cron')";
    // Six documents give five lines: the paused Deployment fails its condition and adds nothing,
    // not even a missing-value finding.
    const std::vector<std::string> expected{
        "member LintError(level=WARNING, message=value true)",
        "member LintError(level=ERROR, message=No '/spec/hostPID' in 'bare-pod')",
        "member LintError(level=WARNING, message=value 2)",
        "member LintError(level=WARNING, message=value 1)",
        cronMissing,
    };
    // Each round a new rule with tables of its own, so each round compiles anew.
    for (int round = 0; round < 20; ++round) {
        // Made before the threads start and shared by all of them, so that they compete for the
        // same uncompiled pointers.
        MemberCheck rule;
        auto outcomes = onEveryThread([&] {
            std::vector<std::string> out;
            for (const auto& document : documents) {
                auto found = texts(rule, rule.validate(document));
                out.insert(out.end(), found.begin(), found.end());
            }
            return out;
        });
        for (const auto& outcome : outcomes) {
            ASSERT_EQ(expected, outcome) << "round " << round;
        }
    }
}

TEST(LazyPointersConcurrencyTest, BuiltinRulesMadeAndJudgedOnSeveralThreadsAtOnceAgree) {
    std::vector<Descriptor> documents;
    for (const auto& kind : runnableKinds()) {
        documents.emplace_back("demo", kind,
                               yaml(workload(kind, "{hostIPC: true, hostPID: false, "
                                                   "serviceAccount: old, volumes: [{name: d, "
                                                   "hostPath: {path: /var/run/docker.sock}}], "
                                                   "containers: [{name: web, image: web:latest, "
                                                   "securityContext: {privileged: true}}]}")));
        // The bare document of each kind takes the rules down their missing-value paths as well.
        documents.emplace_back("demo", kind + "-bare", yaml("{kind: " + kind + "}"));
    }
    // Every thread makes its own rules, the first of them the shared tables.
    auto judgeAll = [&] {
        std::vector<std::string> out;
        for (const auto& entry : BuiltinRules::catalogue()) {
            auto rule = entry.create();
            for (const auto& document : documents) {
                // Gathering rules return false here and add no lines, as afterAll is not called.
                if (rule->accept(document)) {
                    auto found = texts(*rule, rule->validate(document));
                    out.insert(out.end(), found.begin(), found.end());
                }
            }
        }
        return out;
    };
    auto outcomes = onEveryThread(judgeAll);
    // Runs after the threads on purpose: run earlier, it would fill the shared tables and the
    // threads would no longer meet the first compile.
    auto reference = judgeAll();
    EXPECT_FALSE(reference.empty());
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(reference, outcome);
    }
}

} // namespace
} // namespace kelpforge::core::command::impl::lint::builtin::testing
