/*
 * Tests the rules on roles and bindings, and the one on repeated environment variables, by table.
 * A gathering rule is given a whole run: each document passes through accept, which returns false,
 * and afterAll then matches bindings to roles, or containers to ConfigMaps, and gives findings or
 * a failure. Small builders write the YAML and the expected findings for the tables. The wildcard
 * rule needs nothing beyond the document at hand, so its cases go through the one-document fixture
 * instead.
 */
#include "GatheringRules.hpp"

namespace kelpforge::core::command::impl::lint::builtin::testing {
namespace {

// A run of documents handed to one gathering rule, and what its after-all pass gives: findings
// and log lines, or the message of its failure.
struct GatheringCase {
    std::string name;
    std::string rule;
    std::vector<RunDocument> run;
    std::vector<ContextualLintError> findings;
    // Compared in full, so a case that leaves this out demands that the rule logs nothing.
    std::vector<std::string> logged;
    // Empty means the pass must succeed. When it is set, findings and log lines are not compared,
    // and the cases fill those places with empty braces.
    std::string failure;
};

std::string caseNameOf(const ::testing::TestParamInfo<GatheringCase>& info) {
    return info.param.name;
}

class GatheringRulesTest : public ::testing::TestWithParam<GatheringCase> {};

// Plays one case from start to end: accept for each document in the order of the table, then a
// single afterAll.
TEST_P(GatheringRulesTest, JudgesTheWholeRunAfterAll) {
    const GatheringCase& c = GetParam();
    auto rule = makeRule(c.rule);
    // Installed before the first accept so that lines logged while gathering count as well as
    // those from afterAll. It is removed when the test ends, on the early returns too.
    LogCapture log(BuiltinRules::findByName(c.rule)->className);
    // The descriptors live only as long as this loop, so the rule must itself hold on to whatever
    // afterAll needs from them.
    for (const auto& document : documentsOf(c.run)) {
        EXPECT_FALSE(rule->accept(document)); // gathered, never validated one by one
    }
    auto result = rule->afterAll();
    // The result has to be complete on return; nothing here waits for it.
    ASSERT_TRUE(result.isDone());
    if (!c.failure.empty()) {
        // The assertions on the state stop the test at once, because the following lines read the
        // error or the value, which exists only in the matching state.
        ASSERT_TRUE(result.isFailed()) << "findings instead of a failure";
        EXPECT_EQ(c.failure, util::errors::message(result.error()));
        return;
    }
    // The streamed message is evaluated only if the assertion fails, so the error is not asked for
    // on a successful result.
    ASSERT_FALSE(result.isFailed()) << util::errors::message(result.error());
    // The comparison covers the order as well as the content of the findings.
    EXPECT_EQ(c.findings, result.get());
    EXPECT_EQ(c.logged, log.messages());
}

// Writes a Role or ClusterRole as YAML. An empty ns leaves the member out altogether, which is not
// the same document as one with an empty namespace. The rules text is pasted in as it stands, so a
// case can pass something that is not an array.
std::string role(const std::string& kind, const std::string& name, const std::string& ns,
                 const std::string& rules) {
    return "{apiVersion: rbac.authorization.k8s.io/v1, kind: " + kind +
           ", metadata: {name: " + name + (ns.empty() ? "" : ", namespace: " + ns) +
           "}, rules: " + rules + "}";
}

// Writes a binding as YAML. The default apiGroup is the one the access rules require; an empty
// string drops the member. Names are pasted without quotes, so a blank role name has to be passed
// as "' '", and an empty one leaves a null in the document.
std::string binding(const std::string& kind, const std::string& name, const std::string& ns,
                    const std::string& roleKind, const std::string& roleName,
                    const std::string& apiGroup = "rbac.authorization.k8s.io") {
    return "{kind: " + kind + ", metadata: {name: " + name +
           (ns.empty() ? "" : ", namespace: " + ns) +
           "}, subjects: [{kind: ServiceAccount, name: ci}], roleRef: {kind: " + roleKind +
           ", name: " + roleName + (apiGroup.empty() ? "" : ", apiGroup: " + apiGroup) + "}}";
}

// A finding belongs to the document of the binding, not to that of the role, hence the default
// descriptor. Cases with several bindings or alveoli name theirs.
ContextualLintError found(const std::string& message, const std::string& alveolus = "demo",
                          const std::string& descriptor = "binding") {
    return ContextualLintError(Level::WARNING, message, alveolus, descriptor);
}

// Mixes what the create-pods rule looks for with what it ignores: the finding reads 'create pods,
// deployments', without the get verb and without services.
const std::string kCreateRules = "[{apiGroups: [''], verbs: [get, create], resources: [pods, "
                                 "services, deployments]}]";

// A Role is looked up by name in the binding's own namespace, a ClusterRole by name alone, and
// either may stand anywhere in the run. A role that is not found gives a log line and no finding.
// Each role rule that matches gives its own finding, holding only the matching verbs and
// resources: [create, create] on [statefulsets, replicasets] becomes 'create,create statefulsets,
// replicasets'. Verbs are joined by a bare comma, resources by a comma and a blank. Findings of
// ClusterRoleBindings come first, even when a RoleBinding stands earlier in the run.
std::vector<GatheringCase> createPods() {
    // The other cases settle what is passed over and what fails. A roleRef with another or no API
    // group, an unknown kind or a blank name is dropped without a log line. In a role rule,
    // apiGroups may be a list or empty text, but the plain text 'apps' makes that one rule be
    // skipped. A '*' among the resources is not expanded. A null roleRef, rules that are no array
    // and null verbs fail the whole pass, and the message names the document holding the bad
    // value, so a broken role is not blamed on its binding.
    const std::string rule = "access-to-create-pods";
    return {
        {"roleOfTheSameNamespace",
         rule,
         {{"demo", "role", role("Role", "ci-role", "apps", kCreateRules)},
          {"demo", "binding", binding("RoleBinding", "ci", "apps", "Role", "ci-role")}},
         {found("RoleBinding 'ci' enables to create pods, deployments")}},
        {"bindingBeforeItsRoleInAnotherAlveolus",
         rule,
         {{"front", "binding", binding("RoleBinding", "ci", "apps", "Role", "ci-role")},
          {"back", "role", role("Role", "ci-role", "apps", kCreateRules)}},
         {found("RoleBinding 'ci' enables to create pods, deployments", "front")}},
        {"noNamespaceOnEitherSide",
         rule,
         {{"demo", "role", role("Role", "ci-role", "", kCreateRules)},
          {"demo", "binding", binding("RoleBinding", "ci", "", "Role", "ci-role")}},
         {found("RoleBinding 'ci' enables to create pods, deployments")}},
        {"roleOfAnotherNamespaceIsAssumedDeployed",
         rule,
         {{"demo", "role", role("Role", "ci-role", "other", kCreateRules)},
          {"demo", "binding", binding("RoleBinding", "ci", "apps", "Role", "ci-role")}},
         {},
         {"Role 'ci-role' is assumed already deployed, skipping its validation"}},
        {"clusterRoleWhateverTheNamespaces",
         rule,
         {{"demo", "role",
           role("ClusterRole", "creator", "x", "[{verbs: [create], resources: [cronjobs]}]")},
          {"demo", "binding", binding("RoleBinding", "ci", "apps", "ClusterRole", "creator")}},
         {found("RoleBinding 'ci' enables to create cronjobs")}},
        {"clusterRoleOutsideTheRun",
         rule,
         {{"demo", "binding", binding("ClusterRoleBinding", "ci", "", "ClusterRole", "admin")}},
         {},
         {"ClusterRole 'admin' is assumed already deployed, skipping its validation"}},
        {"noOrOtherApiGroupIsNotJudged",
         rule,
         {{"demo", "role", role("Role", "ci-role", "", kCreateRules)},
          {"demo", "b1", binding("RoleBinding", "a", "", "Role", "ci-role", "")},
          {"demo", "b2", binding("RoleBinding", "b", "", "Role", "ci-role", "example.com")},
          {"demo", "b3", binding("RoleBinding", "c", "", "Group", "ci-role")},
          {"demo", "b4", binding("RoleBinding", "d", "", "Role", "' '")}},
         {}},
        {"subjectsAreNotRead",
         rule,
         {{"demo", "role", role("Role", "r", "", kCreateRules)},
          {"demo", "binding",
           "{kind: RoleBinding, metadata: {name: lone}, roleRef: {kind: Role, name: r, apiGroup: "
           "rbac.authorization.k8s.io}}"}},
         {found("RoleBinding 'lone' enables to create pods, deployments")}},
        {"plainApiGroupTextSkipsTheRule",
         rule,
         {{"demo", "role",
           role("Role", "r", "",
                "[{apiGroups: apps, verbs: [create], resources: [pods]}, {apiGroups: [apps], "
                "verbs: [create], resources: [jobs]}, {apiGroups: '', verbs: [create], "
                "resources: [daemonsets]}]")},
          {"demo", "binding", binding("RoleBinding", "ci", "", "Role", "r")}},
         {found("RoleBinding 'ci' enables to create jobs"),
          found("RoleBinding 'ci' enables to create daemonsets")}},
        {"everyMatchingRuleAndEveryBinding",
         rule,
         {{"demo", "role",
           role("Role", "r", "",
                "[{verbs: [create], resources: [pods]}, {verbs: [list], resources: [pods]}, "
                "{verbs: [create, create], resources: [statefulsets, replicasets]}]")},
          {"demo", "binding", binding("RoleBinding", "one", "", "Role", "r")},
          {"demo", "binding2", binding("RoleBinding", "two", "", "Role", "r")}},
         {found("RoleBinding 'one' enables to create pods"),
          found("RoleBinding 'one' enables to create,create statefulsets, replicasets"),
          found("RoleBinding 'two' enables to create pods", "demo", "binding2"),
          found("RoleBinding 'two' enables to create,create statefulsets, replicasets", "demo",
                "binding2")}},
        {"clusterRoleBindingsComeFirst",
         rule,
         {{"demo", "binding", binding("RoleBinding", "ns-bound", "", "ClusterRole", "c")},
          {"demo", "cluster", binding("ClusterRoleBinding", "global", "", "ClusterRole", "c")},
          {"demo", "role", role("ClusterRole", "c", "", "[{verbs: [create], resources: [pods]}]")}},
         {found("ClusterRoleBinding 'global' enables to create pods", "demo", "cluster"),
          found("RoleBinding 'ns-bound' enables to create pods")}},
        {"wildcardResourcesAreNoMatch",
         rule,
         {{"demo", "role", role("Role", "r", "", "[{verbs: ['*'], resources: ['*']}]")},
          {"demo", "binding", binding("RoleBinding", "ci", "", "Role", "r")}},
         {}},
        {"unreadableRoleMetadataIsNotGathered",
         rule,
         {{"demo", "role",
           "{kind: Role, metadata: , rules: [{verbs: [create], resources: [pods]}]}"},
          {"demo", "binding", binding("RoleBinding", "ci", "", "Role", "")}},
         {}},
        {"nullRoleRefFails",
         rule,
         {{"demo", "binding", "{kind: RoleBinding, metadata: {name: ci}, roleRef: }"}},
         {},
         {},
         "Lint rule 'access-to-create-pods' cannot read descriptor 'binding' of alveolus 'demo': "
         "'/roleRef' is null where an object is expected"},
        {"rulesNotAnArrayFailsNamingTheRole",
         rule,
         {{"demo", "role", "{kind: Role, metadata: {name: r}, rules: {verbs: [create]}}"},
          {"demo", "binding", binding("RoleBinding", "ci", "", "Role", "r")}},
         {},
         {},
         "Lint rule 'access-to-create-pods' cannot read descriptor 'role' of alveolus 'demo': "
         "'/rules' is an object where an array is expected"},
        {"nullVerbsFail",
         rule,
         {{"demo", "role",
           "{kind: Role, metadata: {name: r}, rules: [{verbs: , resources: [pods]}]}"},
          {"demo", "binding", binding("RoleBinding", "ci", "", "Role", "r")}},
         {},
         {},
         "Lint rule 'access-to-create-pods' cannot read descriptor 'role' of alveolus 'demo': "
         "'/rules/0/verbs' is null where an array is expected"},
    };
}

// Here the resource must be secrets, and get, list, watch and '*' are among the verbs that count.
// From [get, list, watch, patch] on [secrets, configmaps] the finding keeps 'get,list,watch
// secrets': patch and configmaps fall away.
std::vector<GatheringCase> secrets() {
    // A wildcard verb is reported as it stands, giving 'enables to * secrets'. A wildcard resource
    // is no match, just as in the create-pods table, even though it would cover secrets.
    const std::string rule = "access-to-secrets";
    return {
        {"createPodsIsNotASecretAccess",
         rule,
         {{"demo", "role", role("Role", "ci-role", "apps", kCreateRules)},
          {"demo", "binding", binding("RoleBinding", "ci", "apps", "Role", "ci-role")}},
         {}},
        {"wildcardVerbCounts",
         rule,
         {{"demo", "role", role("Role", "r", "", "[{verbs: ['*'], resources: [secrets]}]")},
          {"demo", "binding", binding("RoleBinding", "ci", "", "Role", "r")}},
         {found("RoleBinding 'ci' enables to * secrets")}},
        {"readVerbsJoinedWithoutBlanks",
         rule,
         {{"demo", "role",
           role("ClusterRole", "reader", "",
                "[{verbs: [get, list, watch, patch], resources: [secrets, configmaps]}]")},
          {"demo", "binding",
           binding("ClusterRoleBinding", "readers", "", "ClusterRole", "reader")}},
         {found("ClusterRoleBinding 'readers' enables to get,list,watch secrets")}},
        {"wildcardResourcesAreNoMatch",
         rule,
         {{"demo", "role", role("Role", "r", "", "[{verbs: ['*'], resources: ['*']}]")},
          {"demo", "binding", binding("RoleBinding", "ci", "", "Role", "r")}},
         {}},
    };
}

// Findings are filed under the workload that repeats the variable, not under the ConfigMap that
// supplies it. The level can be changed because a missing value is reported as an error, while
// duplicates are warnings.
ContextualLintError duplicated(const std::string& message, const std::string& descriptor = "app",
                               Level level = Level::WARNING) {
    return ContextualLintError(level, message, "demo", descriptor);
}

// The data text is pasted in as a YAML flow mapping, and its keys are the variable names the rule
// counts; the values play no part in the expected findings.
std::string configMap(const std::string& name, const std::string& ns, const std::string& data) {
    return "{kind: ConfigMap, metadata: {name: " + name + (ns.empty() ? "" : ", namespace: " + ns) +
           "}, data: " + data + "}";
}

// The namespace matters only for envFrom: it has to equal that of the ConfigMap for the reference
// to resolve, and leaving it out on both sides also counts as equal.
std::string podWith(const std::string& containers, const std::string& ns = "") {
    return "{kind: Pod, metadata: {name: app" + (ns.empty() ? "" : ", namespace: " + ns) +
           "}, spec: {containers: " + containers + "}}";
}

// For each container the rule collects the env names and the keys of every ConfigMap named in
// envFrom, then reports the names met more than once, each listed once and sorted. A ConfigMap
// with the keys A, C and ' ' that is referenced twice yields A and C twice, so the finding lists
// [A, C]; the blank name is ignored. Containers are judged separately: X in both a and b is no
// duplicate. Init containers and secretRef entries do not contribute.
std::vector<GatheringCase> duplicateEnv() {
    // A ConfigMap is looked up by namespace and name, which the log line shows joined by a colon:
    // 'apps:missing', or ':settings' for a workload without a namespace. One that is not in the
    // run is logged and skipped, and the remaining names are still checked. Null workload metadata
    // gives an error finding that names the containers pointer, whereas a null env or null
    // ConfigMap data fails the pass. For the data, the message names the ConfigMap's document, not
    // the workload's.
    const std::string rule = "duplicate-env-var";
    return {
        {"repeatedEnvName",
         rule,
         {{"demo", "app",
           podWith("[{name: web, env: [{name: A}, {name: B}, {name: A, value: x}]}]")}},
         {duplicated("Duplicated environment variables (container=web): [A]")}},
        {"sortedNames",
         rule,
         {{"demo", "app",
           podWith("[{name: web, env: [{name: Z}, {name: A}, {name: Z}, {name: A}]}]")}},
         {duplicated("Duplicated environment variables (container=web): [A, Z]")}},
        {"envAndConfigMapOfTheRun",
         rule,
         {{"demo", "app",
           podWith("[{name: web, env: [{name: A}], envFrom: [{configMapRef: {name: settings}}, "
                   "{secretRef: {name: s}}]}]",
                   "apps")},
          {"other", "settings", configMap("settings", "apps", "{A: '1', C: '2'}")}},
         {duplicated("Duplicated environment variables (container=web): [A]")}},
        {"configMapReferencedTwice",
         rule,
         {{"demo", "settings", configMap("settings", "", "{A: '1', C: '2', ' ': '3'}")},
          {"demo", "app",
           podWith("[{name: web, envFrom: [{configMapRef: {name: settings}}, {configMapRef: {name: "
                   "settings}}]}]")}},
         {duplicated("Duplicated environment variables (container=web): [A, C]")}},
        {"configMapOutsideTheRun",
         rule,
         {{"demo", "app",
           podWith("[{name: web, env: [{name: A}, {name: A}], envFrom: [{configMapRef: {name: "
                   "missing}}]}]",
                   "apps")}},
         {duplicated("Duplicated environment variables (container=web): [A]")},
         {"ConfigMap 'apps:missing' was not part of the deployment, ignoring"}},
        {"configMapOfAnotherNamespace",
         rule,
         {{"demo", "settings", configMap("settings", "other", "{A: '1'}")},
          {"demo", "app",
           podWith(
               "[{name: web, env: [{name: A}], envFrom: [{configMapRef: {name: settings}}]}]")}},
         {},
         {"ConfigMap ':settings' was not part of the deployment, ignoring"}},
        {"blankNamesAndUnnamedContainer",
         rule,
         {{"demo", "app",
           podWith("[{env: [{name: ''}, {name: ' '}, {value: x}, {name: ''}, {name: B}, {name: "
                   "B}]}]")}},
         {duplicated("Duplicated environment variables (container=): [B]")}},
        {"eachContainerAlone",
         rule,
         {{"demo", "app",
           podWith("[{name: a, env: [{name: X}]}, {name: b, env: [{name: X}]}, {name: c, env: "
                   "[{name: Y}, {name: Y}]}, {name: d, env: [{name: Y}, {name: Y}]}]")}},
         {duplicated("Duplicated environment variables (container=c): [Y]"),
          duplicated("Duplicated environment variables (container=d): [Y]")}},
        {"initContainersAreNotExamined",
         rule,
         {{"demo", "app",
           "{kind: Pod, spec: {containers: [], initContainers: [{name: i, env: [{name: A}, {name: "
           "A}]}]}}"}},
         {}},
        {"cronJobContainers",
         rule,
         {{"demo", "job",
           workload("CronJob", "containers: [{name: web, env: [{name: A}, {name: A}]}]")}},
         {duplicated("Duplicated environment variables (container=web): [A]", "job")}},
        {"workloadWithoutContainers", rule, {{"demo", "app", "{kind: Pod, spec: {}}"}}, {}},
        {"unreadableWorkloadNamespaceIsTheMissingValueFinding",
         rule,
         {{"demo", "app", "{kind: Pod, metadata: , spec: {containers: []}}"}},
         {duplicated("No '/spec/containers' in 'app'", "app", Level::ERROR)}},
        {"nullEnvFails",
         rule,
         {{"demo", "app", podWith("[{name: web, env: }]")}},
         {},
         {},
         "Lint rule 'duplicate-env-var' cannot read descriptor 'app' of alveolus 'demo': "
         "'/spec/containers/0/env' is null where an array is expected"},
        {"nullConfigMapDataFailsNamingTheConfigMap",
         rule,
         {{"demo", "settings", "{kind: ConfigMap, metadata: {name: s}, data: }"},
          {"demo", "app", podWith("[{name: web, envFrom: [{configMapRef: {name: s}}]}]")}},
         {},
         {},
         "Lint rule 'duplicate-env-var' cannot read descriptor 'settings' of alveolus 'demo': "
         "'/data' is null where an object is expected"},
    };
}

// The three tables share one test body. The prefixes keep their names apart, as
// wildcardResourcesAreNoMatch occurs in two of them.
INSTANTIATE_TEST_SUITE_P(AccessToCreatePods, GatheringRulesTest, ::testing::ValuesIn(createPods()),
                         caseNameOf);
INSTANTIATE_TEST_SUITE_P(AccessToSecrets, GatheringRulesTest, ::testing::ValuesIn(secrets()),
                         caseNameOf);
INSTANTIATE_TEST_SUITE_P(DuplicateEnvVar, GatheringRulesTest, ::testing::ValuesIn(duplicateEnv()),
                         caseNameOf);

// Unreadable ConfigMap metadata is met while gathering, since the lookup key is built from it. The
// error is therefore thrown by accept itself and does not wait for the result of afterAll, which
// is why this case stands outside the table.
TEST(DuplicateEnvVarTest, AConfigMapWhoseMetadataCannotBeReadFailsItsAcceptance) {
    auto rule = makeRule("duplicate-env-var");
    Descriptor configMap("demo", "settings", yaml("{kind: ConfigMap, metadata: [x]}"));
    try {
        rule->accept(configMap);
        // FAIL records the failure and returns from the test, so the handler below sees only what
        // accept throws.
        FAIL() << "accepted";
    } catch (const util::InvalidArgumentError& e) {
        EXPECT_EQ("Lint rule 'duplicate-env-var' cannot read descriptor 'settings' of alveolus "
                  "'demo': '/metadata' is an array where an object is expected",
                  std::string(e.what()));
    }
}

// Separate from GatheringRulesTest because this rule accepts a role and judges it on its own,
// without bindings or an after-all pass.
class WildcardRulesTest : public RuleTableTest {};

TEST_P(WildcardRulesTest, JudgesTheDocument) {
    judge();
}

// Only the verbs are examined: '*' among resources or apiGroups is not reported by itself. Each
// offending role rule gives one finding however many wildcards it holds, so ['*', '*'] is reported
// once, and the '*' may stand anywhere in the list. The message quotes the role rule as compact
// JSON with its members in document order, which is why apiGroups leads in the second finding.
std::vector<RuleCase> wildcards() {
    // Absent and null differ: a document without rules, or a role rule without verbs, passes,
    // while null verbs fail with a pointer to the exact element, such as /rules/0/verbs.
    const std::string rule = "wildcard-in-rules";
    return {
        {"wildcardVerbs",
         rule,
         "{kind: Role, rules: [{verbs: ['*', '*'], resources: [pods]}, {verbs: [get], resources: "
         "['*'], apiGroups: ['*']}, {resources: [x]}, {apiGroups: [''], verbs: [list, '*']}]}",
         {error(R"(Wildcard verb used in rule {"verbs":["*","*"],"resources":["pods"]})"),
          error(R"(Wildcard verb used in rule {"apiGroups":[""],"verbs":["list","*"]})")}},
        {"clusterRole",
         rule,
         "{kind: ClusterRole, rules: [{verbs: ['*'], resources: ['*']}]}",
         {error(R"(Wildcard verb used in rule {"verbs":["*"],"resources":["*"]})")}},
        {"noRules", rule, "{kind: Role}", {}},
        {"rulesNotAnArrayFail",
         rule,
         "{kind: Role, rules: {verbs: ['*']}}",
         {},
         unreadable(rule, "/rules", "an object", "an array")},
        {"ruleNotAnObjectFails",
         rule,
         "{kind: Role, rules: ['*']}",
         {},
         unreadable(rule, "/rules/0", "a string", "an object")},
        {"nullVerbsFail",
         rule,
         "{kind: Role, rules: [{verbs: }]}",
         {},
         unreadable(rule, "/rules/0/verbs", "null", "an array")},
        {"bindingIsNotAccepted", rule, "{kind: RoleBinding}", {}, "", false},
    };
}

INSTANTIATE_TEST_SUITE_P(WildcardUsedInRules, WildcardRulesTest, ::testing::ValuesIn(wildcards()),
                         caseName);

} // namespace
} // namespace kelpforge::core::command::impl::lint::builtin::testing
