/*
 * Checks that the gathering rules give the same findings, in the same order, however the documents
 * of a run reach them. One fixed run is fed to a fresh rule through accept, from one thread or
 * several, and the findings come from a single afterAll call made once the feeding threads are
 * done. The findings for the documents in their written order are the yardstick for reversed and
 * shuffled feeds. A second test pins down which document wins when two share a key, and that
 * cluster-wide bindings lead the findings.
 */
#include "GatheringRules.hpp"

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

namespace kelpforge::core::command::impl::lint::builtin::testing {
namespace {

// A run of several alveoli: roles and bindings across them (two roles under one key, repeated
// bindings), ConfigMaps (two under one key) and workloads with duplicated variables, plus
// documents no gathering rule keeps.
std::vector<RunDocument> run() {
    std::vector<RunDocument> out;
    // i % 3 spreads the twelve groups over three alveoli: alveolus-0 gets groups 0, 3, 6 and 9, so
    // the documents of one alveolus are not all neighbours in the run.
    for (int i = 0; i < 12; ++i) {
        std::string n = std::to_string(i);
        std::string alveolus = "alveolus-" + std::to_string(i % 3);
        // The first role rule grants create on pods and get on secrets, so both access rules have
        // something to report for each numbered binding.
        out.push_back({alveolus, "role-" + n,
                       "{kind: Role, metadata: {name: role-" + n +
                           ", namespace: apps}, rules: [{verbs: [get, create], resources: [pods, "
                           "secrets]}, {verbs: ['*'], resources: [secrets, jobs]}]}"});
        out.push_back({alveolus, "binding-" + n,
                       "{kind: RoleBinding, metadata: {name: binding-" + n +
                           ", namespace: apps}, roleRef: {apiGroup: rbac.authorization.k8s.io, "
                           "kind: Role, name: role-" +
                           n + "}}"});
        out.push_back({alveolus, "settings-" + n,
                       "{kind: ConfigMap, metadata: {name: settings-" + n +
                           ", namespace: apps}, data: {A: '1', K" + n + ": '2'}}"});
        // Variables repeat by design: app-3 declares A and K3 itself and gets both again from
        // settings-3, so A and K3 are duplicates whichever of the two 'shared' ConfigMaps is used.
        out.push_back({alveolus, "app-" + n,
                       "{kind: Deployment, metadata: {name: app-" + n +
                           ", namespace: apps}, spec: {template: {spec: {containers: [{name: "
                           "web, env: [{name: A}, {name: K" +
                           n + "}], envFrom: [{configMapRef: {name: settings-" + n +
                           "}}, {configMapRef: {name: shared}}]}]}}}}"});
        out.push_back({alveolus, "service-" + n, "{kind: Service, metadata: {name: s" + n + "}}"});
    }
    // Two roles and two ConfigMaps filed under one key, with different contents.
    out.push_back({"alveolus-a", "shared-role",
                   "{kind: Role, metadata: {name: shared, namespace: apps}, rules: [{verbs: "
                   "[create], resources: [pods]}]}"});
    // The two roles grant different things so that the findings tell which one was used: creating
    // pods points to the first, listing secrets to this one.
    out.push_back({"alveolus-b", "shared-role",
                   "{kind: Role, metadata: {name: shared, namespace: apps}, rules: [{verbs: "
                   "[list], resources: [secrets]}]}"});
    out.push_back({"alveolus-a", "shared-settings",
                   "{kind: ConfigMap, metadata: {name: shared, namespace: apps}, data: {A: x}}"});
    out.push_back({"alveolus-b", "shared-settings",
                   "{kind: ConfigMap, metadata: {name: shared, namespace: apps}, data: {B: x}}"});
    // The same binding twice, and a cluster-wide one.
    for (int i = 0; i < 2; ++i) {
        out.push_back({"alveolus-a", "shared-binding",
                       "{kind: RoleBinding, metadata: {name: shared, namespace: apps}, roleRef: "
                       "{apiGroup: rbac.authorization.k8s.io, kind: Role, name: shared}}"});
    }
    out.push_back({"alveolus-c", "cluster-binding",
                   "{kind: ClusterRoleBinding, metadata: {name: everyone}, roleRef: {apiGroup: "
                   "rbac.authorization.k8s.io, kind: ClusterRole, name: reader}}"});
    // The role stands after the binding that refers to it, so the binding can only be resolved
    // once the whole run has been gathered.
    out.push_back({"alveolus-c", "reader",
                   "{kind: ClusterRole, metadata: {name: reader}, rules: [{verbs: [watch], "
                   "resources: [secrets]}]}"});
    return out;
}

std::vector<ContextualLintError>
afterAll(const std::string& ruleName, const std::vector<Descriptor>& documents, size_t threads) {
    // A new rule for each call, since a gathering rule carries what it accepted until afterAll;
    // reusing one would mix the documents of two feeds.
    auto rule = makeRule(ruleName);
    std::atomic<size_t> next{0};
    std::vector<std::thread> feeders;
    for (size_t t = 0; t < threads; ++t) {
        feeders.emplace_back([&] {
            // The atomic counter hands each index to exactly one feeder, so no document is
            // accepted twice or left out. Which feeder gets which document, and in what order they
            // finish, is left to the scheduler.
            for (size_t i = next++; i < documents.size(); i = next++) {
                rule->accept(documents[i]);
            }
        });
    }
    // Every accept must have returned before afterAll runs; the joins also make what the feeders
    // stored visible to this thread.
    for (auto& feeder : feeders) {
        feeder.join();
    }
    return rule->afterAll().get();
}

class GatheringRulesConcurrencyTest : public ::testing::TestWithParam<std::string> {};

TEST_P(GatheringRulesConcurrencyTest, SameFindingsInTheSameOrderWhateverTheOrderAndTheThreads) {
    LogCapture quiet(BuiltinRules::findByName(GetParam())->className);
    auto documents = documentsOf(run());
    auto expected = afterAll(GetParam(), documents, 1);
    // Without this check, a rule that found nothing at all would pass every comparison below.
    ASSERT_FALSE(expected.empty());
    std::reverse(documents.begin(), documents.end());
    EXPECT_EQ(expected, afterAll(GetParam(), documents, 1)) << "reversed";
    // A fixed seed repeats the same shuffles on each execution with the same library, so a failing
    // round can be run again.
    std::mt19937 random(29);
    for (int round = 0; round < 8; ++round) {
        std::shuffle(documents.begin(), documents.end(), random);
        EXPECT_EQ(expected, afterAll(GetParam(), documents, 4)) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, GatheringRulesConcurrencyTest,
                         ::testing::Values("access-to-create-pods", "access-to-secrets",
                                           "duplicate-env-var"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // GoogleTest takes only letters, digits and underscores in test
                             // names, so 'access-to-secrets' becomes 'access_to_secrets'.
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Checks the winner of a key collision from both sides: the create-pods rule must be silent about
// 'shared', and the secrets rule must report the list verb. The finding is filed under the
// binding's alveolus-a, although the role that won comes from alveolus-b.
TEST(GatheringRulesOrderTest, KeyCollisionsKeepTheDocumentLastInTheRunOrder) {
    auto documents = documentsOf(run());
    auto findings = afterAll("access-to-create-pods", documents, 1);
    // "shared" resolves to the role of alveolus-b, which grants no pod creation.
    for (const auto& finding : findings) {
        EXPECT_EQ(std::string::npos, finding.message().find("'shared'")) << finding.toString();
    }
    auto secrets = afterAll("access-to-secrets", documents, 1);
    EXPECT_NE(secrets.end(),
              std::find(secrets.begin(), secrets.end(),
                        ContextualLintError(Level::WARNING,
                                            "RoleBinding 'shared' enables to list secrets",
                                            "alveolus-a", "shared-binding")));
    ASSERT_FALSE(secrets.empty());
    EXPECT_EQ(ContextualLintError(Level::WARNING,
                                  "ClusterRoleBinding 'everyone' enables to watch secrets",
                                  "alveolus-c", "cluster-binding"),
              secrets.front()); // cluster-wide bindings first
}

} // namespace
} // namespace kelpforge::core::command::impl::lint::builtin::testing
