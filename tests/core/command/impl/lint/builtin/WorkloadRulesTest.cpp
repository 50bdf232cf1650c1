/*
 * Runs tables of small documents through the built-in lint rules for workloads, autoscalers,
 * namespaces and API versions. Each builder function returns the table of one rule, apart from
 * probe(), which serves two, and the INSTANTIATE_TEST_SUITE_P entries bind the tables to one
 * parameterised test that calls judge(). Documents that differ only in their pod spec mostly come
 * from workload(); the others are written out as YAML text. A separate test at the end pins the
 * opening and closing words of two remediation texts.
 */
#include "RuleCases.hpp"

namespace kelpforge::core::command::impl::lint::builtin::testing {
namespace {

class WorkloadRulesTest : public RuleTableTest {};

TEST_P(WorkloadRulesTest, JudgesTheDocument) {
    judge();
}

// The pod spec lands at /spec here and at /spec/template/spec in deployment(), which is why the
// paths in the expected messages differ between rows.
std::string pod(const std::string& podSpec) {
    return workload("Pod", podSpec);
}
std::string deployment(const std::string& podSpec) {
    return workload("Deployment", podSpec);
}

// One ndots option with a low enough text value satisfies the rule: '2' passes, '5' does not, and
// '5' beside '1' passes. Text that does not read as a 32-bit integer ('two', '2.5', ' 2',
// '4294967296') counts as set, so the last one passes although it is far above 5. A bare number 2
// is not text and gets the same warning as an option with no value.
std::vector<RuleCase> dnsConfig() {
    const std::string rule = "dnsconfig-options";
    const LintError finding = warning("No ndots configuration for pod(s)");
    // Turns "[{name: ndots}]" into the pod spec "dnsConfig: {options: [{name: ndots}]}". Quotes
    // around a value matter, since they decide whether the rule sees text or a number.
    auto options = [](const std::string& yamlOptions) {
        return "dnsConfig: {options: " + yamlOptions + "}";
    };
    // Null options give the usual warning, but a dnsConfig with no options member gives the
    // missing value error. An option that is not an object gives that error too, with the path of
    // the options array and not of the element.
    return joined({
        inEveryKind({"lowNdots", rule, "", {}}, options("[{name: ndots, value: '2'}]")),
        inEveryKind({"defaultNdots", rule, "", {finding}}, options("[{name: ndots}]")),
        {
            {"highNdots", rule, pod(options("[{name: ndots, value: '5'}]")), {finding}},
            {"otherOptionOnly", rule, pod(options("[{name: edns0}]")), {finding}},
            {"unreadableValueCountsAsSet",
             rule,
             pod(options("[{name: ndots, value: two}, {name: edns0}]")),
             {}},
            {"fractionCountsAsSet", rule, pod(options("[{name: ndots, value: '2.5'}]")), {}},
            {"blankPrefixCountsAsSet", rule, pod(options("[{name: ndots, value: ' 2'}]")), {}},
            {"beyondThirtyTwoBitsCountsAsSet",
             rule,
             pod(options("[{name: ndots, value: '4294967296'}]")),
             {}},
            {"signedValue", rule, pod(options("[{name: ndots, value: '+2'}]")), {}},
            {"negativeValue", rule, pod(options("[{name: ndots, value: '-1'}]")), {}},
            {"numericValueIsNoText", rule, pod(options("[{name: ndots, value: 2}]")), {finding}},
            {"anyLowOneSatisfies",
             rule,
             pod(options("[{name: ndots, value: '5'}, {name: ndots, value: '1'}]")),
             {}},
            {"optionsNotAnArray", rule, pod(options("null")), {finding}},
            {"missingOptions",
             rule,
             deployment("dnsConfig: {}"),
             {error("No '/spec/template/spec/dnsConfig/options' in 'web'")}},
            {"optionNotAnObjectIsTheMissingValueFinding",
             rule,
             pod(options("[ndots]")),
             {error("No '/spec/dnsConfig/options' in 'web'")}},
        },
    });
}

// The account name is compared exactly, so 'Default' passes, and a pod spec that names no account
// passes as well.
std::vector<RuleCase> serviceAccounts() {
    const std::string rule = "default-service-account";
    return joined({
        inEveryKind({"defaultAccount", rule, "", {error("'default' service account used")}},
                    "serviceAccountName: default"),
        {
            {"ownAccount", rule, pod("serviceAccountName: web"), {}},
            {"caseMatters", rule, pod("serviceAccountName: Default"), {}},
            {"absent", rule, pod("containers: []"), {}},
        },
    });
}

// What counts is that the member is present, not its value, so null and '' are reported just like
// x. serviceAccountName is a different member and stays quiet.
std::vector<RuleCase> deprecatedAccountField() {
    const std::string rule = "deprecated-service-account-field";
    const LintError finding = warning("'serviceAccount' field is deprecated");
    return joined({
        inEveryKind({"used", rule, "", {finding}}, "serviceAccount: x"),
        {
            {"nullCounts", rule, pod("serviceAccount: null"), {finding}},
            {"emptyCounts", rule, pod("serviceAccount: ''"), {finding}},
            {"absent", rule, pod("serviceAccountName: x"), {}},
        },
    });
}

std::vector<RuleCase> hpaReplicas() {
    const std::string rule = "hpa-minimum-three-replicas";
    // workload() would put the given spec under spec.template.spec for this kind, while the rule
    // reads /spec/minReplicas, so the document is written out here.
    auto hpa = [](const std::string& spec) {
        return "{kind: HorizontalPodAutoscaler, spec: " + spec + "}";
    };
    // Only a numeric minReplicas is held against 3: the text '1' gets no finding. A missing one is
    // an error that names the path, not a low count.
    return {
        {"two",
         rule,
         hpa("{minReplicas: 2}"),
         {warning("HorizontalPodAutoscaler minimum replicas too low (should be >= 3)")}},
        {"three", rule, hpa("{minReplicas: 3}"), {}},
        {"text", rule, hpa("{minReplicas: '1'}"), {}},
        {"missing", rule, hpa("{maxReplicas: 5}"), {error("No '/spec/minReplicas' in 'web'")}},
        {"deploymentIsNotAccepted", rule, "{kind: Deployment, spec: {replicas: 1}}", {}, "", false},
    };
}

std::vector<RuleCase> replicas() {
    const std::string rule = "minimum-three-replicas";
    const LintError finding = warning("DeploymentLike minimum replicas too low (should be >= 3)");
    // 4294967296 replicas must pass: squeezed into 32 bits the number would become 0 and fall
    // below 3. The fraction 2.5 is below 3 and gets the same finding as 1.
    return {
        {"oneInDeployment", rule, "{kind: Deployment, spec: {replicas: 1}}", {finding}},
        {"twoAndAHalfInDeploymentConfig",
         rule,
         "{kind: DeploymentConfig, spec: {replicas: 2.5}}",
         {finding}},
        {"three", rule, "{kind: Deployment, spec: {replicas: 3}}", {}},
        {"huge", rule, "{kind: Deployment, spec: {replicas: 4294967296}}", {}},
        {"text", rule, "{kind: Deployment, spec: {replicas: '1'}}", {}},
        {"missing", rule, "{kind: Deployment, spec: {}}", {error("No '/spec/replicas' in 'web'")}},
        {"podIsNotAccepted", rule, "{kind: Pod, spec: {}}", {}, "", false},
    };
}

// The expected labels of a Deployment are in selector.matchLabels, those of a DeploymentConfig in
// selector itself. They are looked up in the pod template's labels, where extra ones do no harm.
// In the mismatching row app differs and tier is absent, so the message lists these two text
// labels. Types matter as well: the selector's text '1' is not matched by the number 1, and the
// message prints it without quotes.
std::vector<RuleCase> selector() {
    const std::string rule = "mismatching-selector";
    auto deploymentWith = [](const std::string& spec) {
        return "{kind: Deployment, spec: " + spec + "}";
    };
    // Elements are looked for in the order selector, matchLabels, template, metadata, labels, and
    // the first gap is the single finding: "{selector: {}}" lacks a template too, yet only
    // matchLabels is reported. An empty matchLabels is no gap. A selector given as text and a
    // document without a spec both get the error that names '/spec'.
    return {
        {"matching",
         rule,
         deploymentWith("{selector: {matchLabels: {app: web}}, template: {metadata: {labels: "
                        "{app: web, extra: x}}}}"),
         {}},
        {"mismatching",
         rule,
         deploymentWith("{selector: {matchLabels: {app: web, tier: front, port: 80}}, template: "
                        "{metadata: {labels: {app: api, port: 81}}}}"),
         {error("Selector does not match pod template, missing expected labels: {app=web, "
                "tier=front}")}},
        {"labelOfAnotherType",
         rule,
         deploymentWith("{selector: {matchLabels: {app: '1'}}, template: {metadata: {labels: "
                        "{app: 1}}}}"),
         {error("Selector does not match pod template, missing expected labels: {app=1}")}},
        {"deploymentConfigComparesTheSelectorItself",
         rule,
         "{kind: DeploymentConfig, spec: {selector: {app: web}, template: {metadata: {labels: "
         "{app: api}}}}}",
         {error("Selector does not match pod template, missing expected labels: {app=web}")}},
        {"deploymentConfigMatching",
         rule,
         "{kind: DeploymentConfig, spec: {selector: {app: web}, template: {metadata: {labels: "
         "{app: web}}}}}",
         {}},
        {"noSelector", rule, deploymentWith("{template: {}}"), {error("No /spec/selector found")}},
        {"noMatchLabels",
         rule,
         deploymentWith("{selector: {}}"),
         {error("No /spec/selector/matchLabels found")}},
        {"noTemplate",
         rule,
         deploymentWith("{selector: {matchLabels: {}}}"),
         {error("No /spec/template found")}},
        {"noTemplateMetadata",
         rule,
         deploymentWith("{selector: {matchLabels: {}}, template: {}}"),
         {error("No /spec/template/metadata found")}},
        {"noLabels",
         rule,
         deploymentWith("{selector: {matchLabels: {}}, template: {metadata: {}}}"),
         {error("No /spec/template/metadata/labels found")}},
        {"selectorAsTextIsTheMissingValueFinding",
         rule,
         deploymentWith("{selector: app=web}"),
         {error("No '/spec' in 'web'")}},
        {"noSpec", rule, "{kind: Deployment}", {error("No '/spec' in 'web'")}},
    };
}

std::vector<RuleCase> extensions() {
    const std::string rule = "no-extensions-v1beta";
    const LintError finding = warning("'extensions/v1beta1' shouldn't be used anymore");
    std::vector<RuleCase> out;
    // One row per kind under the same API version; the kind goes into the row's name to keep the
    // test names unique, as in deprecatedInIngress.
    for (const char* kind : {"Ingress", "ReplicaSet", "Deployment", "DaemonSet", "NetworkPolicy",
                             "PodSecurityPolicy"}) {
        out.push_back({std::string("deprecatedIn") + kind,
                       rule,
                       std::string("{apiVersion: extensions/v1beta1, kind: ") + kind + "}",
                       {finding}});
    }
    out.push_back({"appsV1", rule, "{apiVersion: apps/v1, kind: Deployment}", {}});
    // Acceptance goes by kind: an Ingress without an apiVersion is still judged and gets an error,
    // while the Service below is turned away even with the reported version.
    out.push_back({"missing", rule, "{kind: Ingress}", {error("No '/apiVersion' in 'web'")}});
    out.push_back({"serviceIsNotAccepted",
                   rule,
                   "{apiVersion: extensions/v1beta1, kind: Service}",
                   {},
                   "",
                   false});
    return out;
}

std::vector<RuleCase> antiAffinity() {
    const std::string rule = "missing-anti-affinity";
    // count is pasted into the YAML as it stands, so the caller picks the type: "2" becomes a
    // number, "'5'" a text.
    auto replicas = [](const std::string& count, const std::string& podSpec) {
        return "{kind: Deployment, spec: {replicas: " + count + ", template: {spec: " + podSpec +
               "}}}";
    };
    // One replica, a count given as text and a missing count all end without a finding. From two
    // replicas on, an absent podAntiAffinity is the error with its path and a null one is the
    // warning. An object passes, even one whose only list is empty.
    return {
        {"oneReplicaIsSkipped", rule, replicas("1", "{}"), {}},
        {"twoReplicasWithoutAntiAffinity",
         rule,
         replicas("2", "{}"),
         {error("No '/spec/template/spec/affinity/podAntiAffinity' in 'web'")}},
        {"threeReplicasNullAntiAffinity",
         rule,
         replicas("3", "{affinity: {podAntiAffinity: null}}"),
         {warning("Missing pod anti affinity.")}},
        {"threeReplicasWithAntiAffinity",
         rule,
         replicas(
             "3",
             "{affinity: {podAntiAffinity: {requiredDuringSchedulingIgnoredDuringExecution: []}}}"),
         {}},
        {"textReplicasAreSkipped", rule, replicas("'5'", "{}"), {}},
        {"noReplicasAreSkipped", rule, "{kind: Deployment, spec: {template: {spec: {}}}}", {}},
        {"statefulSetIsNotAccepted", rule, "{kind: StatefulSet}", {}, "", false},
    };
}

std::vector<RuleCase> latest() {
    const std::string rule = "no-latest";
    // Returns plain text and not a LintError, so that a row can append a suffix such as "
    // (container=web)" before error() wraps it.
    auto finding = [](const std::string& image) {
        return "You shouldn't use latest tag since it is highly unstable: '" + image + "'";
    };
    // Both arrays are judged, and the findings are expected with those of the containers first.
    // With two init containers each finding says whether it comes from a container or an
    // init-container, with '-' for one that has no name. A missing image is reported as an empty
    // one, so its message ends in ''.
    return joined({
        inEveryKind({"untagged", rule, "", {error(finding("nginx"))}},
                    "containers: [{image: nginx}]"),
        inEveryKind({"containersAndInitContainers",
                     rule,
                     "",
                     {error(finding("nginx") + " (container=web)"),
                      error(finding("busybox:latest") + " (init-container=a)"),
                      error(finding("busybox:latest") + " (init-container=-)")}},
                    R"(
containers: [{name: web, image: nginx}]
initContainers: [{name: a, image: 'busybox:latest'}, {image: 'busybox:latest'}]
)"),
        {
            {"latestTag",
             rule,
             pod("containers: [{image: 'nginx:latest'}]"),
             {error(finding("nginx:latest"))}},
            {"pinned",
             rule,
             pod("containers: [{image: 'nginx:1.25'}, {image: 'registry:5000/nginx:1.2'}, "
                 "{image: 'nginx@sha256:0123abcd'}]"),
             {}},
            {"registryPortIsNoTag", rule, pod("containers: [{image: 'registry:5000/nginx'}]"), {}},
            {"noImage", rule, pod("containers: [{name: web}]"), {error(finding(""))}},
        },
    });
}

std::vector<RuleCase> probe(const std::string& rule, const std::string& member,
                            const std::string& message) {
    // Init containers get no finding here, yet two of them still bring the suffix to the finding
    // of the ordinary container. A null probe fails the result and does not count as missing. Pod
    // and CronJob are turned away by accept(), although both hold a pod spec with containers.
    return {
        {"missing", rule, deployment("containers: [{name: web}]"), {error(message)}},
        {"present", rule, deployment("containers: [{" + member + ": {httpGet: {port: 80}}}]"), {}},
        {"initContainersAreNotJudged",
         rule,
         deployment("{containers: [], initContainers: [{name: a}, {name: b}]}"),
         {}},
        {"suffixed",
         rule,
         deployment("{containers: [{name: web}], initContainers: [{name: a}, {name: b}]}"),
         {error(message + " (container=web)")}},
        {"nullFails",
         rule,
         deployment("containers: [{" + member + ": }]"),
         {},
         unreadable(rule, "/spec/template/spec/containers/0/" + member, "null", "an object")},
        {"podIsNotAccepted", rule, pod("containers: [{name: web}]"), {}, "", false},
        {"cronJobIsNotAccepted",
         rule,
         workload("CronJob", "containers: [{name: web}]"),
         {},
         "",
         false},
    };
}

// The rule accepts even a made-up kind such as Whatever. Absent metadata or an absent namespace
// gives no finding, whereas null metadata fails the result, and 'Default' is not the same as
// 'default'.
std::vector<RuleCase> namespaces() {
    const std::string rule = "use-namespace";
    return {
        {"defaultNamespace",
         rule,
         "{kind: Service, metadata: {namespace: default}}",
         {error("'default' namespace is used")}},
        {"anyKind",
         rule,
         "{kind: Whatever, metadata: {name: x, namespace: default}}",
         {error("'default' namespace is used")}},
        {"caseMatters", rule, "{kind: Service, metadata: {namespace: Default}}", {}},
        {"noNamespace", rule, "{kind: Service, metadata: {name: x}}", {}},
        {"noMetadata", rule, "{kind: Service}", {}},
        {"nullMetadataFails",
         rule,
         "{kind: Service, metadata: }",
         {},
         unreadable(rule, "/metadata", "null", "an object")},
    };
}

// The first argument keeps equal row names apart across tables, since names such as missing and
// caseMatters occur in more than one.
INSTANTIATE_TEST_SUITE_P(DNSConfigOptions, WorkloadRulesTest, ::testing::ValuesIn(dnsConfig()),
                         caseName);
INSTANTIATE_TEST_SUITE_P(DefaultServiceAccount, WorkloadRulesTest,
                         ::testing::ValuesIn(serviceAccounts()), caseName);
INSTANTIATE_TEST_SUITE_P(DeprecatedServiceAccountField, WorkloadRulesTest,
                         ::testing::ValuesIn(deprecatedAccountField()), caseName);
INSTANTIATE_TEST_SUITE_P(HPAMinimumThreeReplicas, WorkloadRulesTest,
                         ::testing::ValuesIn(hpaReplicas()), caseName);
INSTANTIATE_TEST_SUITE_P(MinimumThreeReplicas, WorkloadRulesTest, ::testing::ValuesIn(replicas()),
                         caseName);
INSTANTIATE_TEST_SUITE_P(MismatchingSelector, WorkloadRulesTest, ::testing::ValuesIn(selector()),
                         caseName);
INSTANTIATE_TEST_SUITE_P(NoExtensionsV1Beta, WorkloadRulesTest, ::testing::ValuesIn(extensions()),
                         caseName);
INSTANTIATE_TEST_SUITE_P(SetAntiAffinity, WorkloadRulesTest, ::testing::ValuesIn(antiAffinity()),
                         caseName);
INSTANTIATE_TEST_SUITE_P(NoLatestImage, WorkloadRulesTest, ::testing::ValuesIn(latest()), caseName);
INSTANTIATE_TEST_SUITE_P(LivenessProbeImage, WorkloadRulesTest,
                         ::testing::ValuesIn(probe("no-liveness-probe", "livenessProbe",
                                                   "No liveness probe")),
                         caseName);
// The two probe messages are worded differently, "liveness probe" against "readinessProbe probe",
// so the text is passed in and not derived from the member name.
INSTANTIATE_TEST_SUITE_P(ReadinessProbeImage, WorkloadRulesTest,
                         ::testing::ValuesIn(probe("no-readiness-probe", "readinessProbe",
                                                   "No readinessProbe probe")),
                         caseName);
INSTANTIATE_TEST_SUITE_P(UseNamespace, WorkloadRulesTest, ::testing::ValuesIn(namespaces()),
                         caseName);

// The remediation is what a user reads in the report: its words stay as users and documentation
// know them (the link in the middle may move).
TEST(RemediationTextsTest, KeepTheirWords) {
    // For docker-sock, end repeats the last word of start, so a remediation that consists of start
    // alone passes both checks. For dnsconfig-options, anything may stand between "Refer to " and
    // " for details.".
    struct Row {
        const char* rule;
        const char* start;
        const char* end;
    };
    for (const Row& row : {
             Row{"dnsconfig-options",
                 "Set dnsConfig options in the Pod's spec to ensure the expected DNS "
                 "setting on the Pod.\nRefer to ",
                 " for details."},
             Row{"docker-sock",
                 "Ensure the Docker socket is not mounted inside any containers by removing the "
                 "associated \nVolume and VolumeMount from the deployment's YAML.\nIf the "
                 "Docker socket is mounted inside a container it could allow processes running "
                 "within \nthe container to execute Docker commands which would effectively "
                 "allow for full control of the host.",
                 "host."},
         }) {
        std::string text = makeRule(row.rule)->remediation();
        // A backward search from position 0 can match only at the very beginning, so this is a
        // prefix test; without a match the result is npos and not 0.
        EXPECT_EQ(0U, text.rfind(row.start, 0)) << row.rule << ": " << text;
        EXPECT_TRUE(text.ends_with(row.end)) << row.rule << ": " << text;
    }
}

} // namespace
} // namespace kelpforge::core::command::impl::lint::builtin::testing
