/*
 * Checks the four built-in lint rules that look for cpu and memory under a container's resources,
 * and the texts those rules show. cpuLimits() and otherResource() build tables of documents with
 * their expected outcomes, and each INSTANTIATE_TEST_SUITE_P feeds one table to the parameterised
 * test, which leaves the judging to judge(). The cpu-limits table carries the edge cases, while
 * the other three rules share a smaller table built from the rule, resource and type names.
 */
#include "RuleCases.hpp"

namespace kelpforge::core::command::impl::lint::builtin::testing {
namespace {

class ResourceRulesTest : public RuleTableTest {};

TEST_P(ResourceRulesTest, JudgesTheDocument) {
    judge();
}

const char* const kContainerWithoutResources = R"(
containers:
  - name: web
    image: nginx:1.25
)";

// Tells the rules apart: memory-limits is content, cpu-limits misses cpu inside limits, and both
// requests rules miss the requests element itself.
const char* const kOnlyMemoryLimits = R"(
containers:
  - name: web
    resources:
      limits:
        memory: 256Mi
)";

// Quantities appear as text (500m, 256Mi) and as numbers (1, 4294967296), and neither form may
// raise a finding. 4294967296 is 2 to the power of 32: cut down to 32 bits it would be 0 and look
// like an unset memory request.
const char* const kEveryResource = R"(
containers:
  - name: web
    resources:
      limits: {cpu: 500m, memory: 256Mi}
      requests: {cpu: 1, memory: 4294967296}
)";

// Rows fill RuleCase in order: name, rule, document, findings, failure, accepted. A row that stops
// after findings keeps an empty failure and accepted = true, so its findings are compared. A row
// with a failure text expects a failed result and its findings are ignored; a row ending in false
// is done after accept().
std::vector<RuleCase> cpuLimits() {
    const std::string rule = "cpu-limits";
    // The spec is parsed as YAML and written back as JSON, so a quoted '0' is still text, and a
    // bare 0 still a number, when judge() parses the document again.
    auto pod = [](const std::string& podSpec) { return workload("Pod", podSpec); };
    // The numeric cpu values 0, 0.5 and -2 all get the zero finding, while text and null are left
    // unjudged. A missing or misshapen step on the way to the containers array gives no finding,
    // but a container, resources or limits of the wrong type fails the result with its path. The
    // suffix with the container's name, or '-' where it has none, is expected with two init
    // containers but not with one, and two ordinary containers alone do not bring it.
    return joined({
        inEveryKind({"everyResourceSet", rule, "", {}}, kEveryResource),
        inEveryKind({"noResources",
                     rule,
                     "",
                     {error("No resources element in container so no cpu limits.")}},
                    kContainerWithoutResources),
        {
            {"noLimits",
             rule,
             pod("containers: [{name: web, resources: {requests: {cpu: 1}}}]"),
             {error("No limits element in container resources")}},
            {"noCpu",
             rule,
             pod(kOnlyMemoryLimits),
             {error("No cpu resource in container limits resources")}},
            {"numericZero",
             rule,
             pod("containers: [{resources: {limits: {cpu: 0}}}]"),
             {error("Zero set as cpu resource in container limits resources")}},
            {"numericHalf",
             rule,
             pod("containers: [{resources: {limits: {cpu: 0.5}}}]"),
             {error("Zero set as cpu resource in container limits resources")}},
            {"negative",
             rule,
             pod("containers: [{resources: {limits: {cpu: -2}}}]"),
             {error("Zero set as cpu resource in container limits resources")}},
            {"textZeroIsNotJudged",
             rule,
             pod("containers: [{resources: {limits: {cpu: '0'}}}]"),
             {}},
            {"hugeNumberIsNotNarrowed",
             rule,
             pod("containers: [{resources: {limits: {cpu: 4294967296}}}]"),
             {}},
            {"nullValueIsNotJudged",
             rule,
             pod("containers: [{resources: {limits: {cpu: null}}}]"),
             {}},
            {"everyContainerIsJudged",
             rule,
             pod("containers: [{name: a, resources: {limits: {cpu: 1}}}, {name: b}]"),
             {error("No resources element in container so no cpu limits.")}},
            {"twoInitContainersSuffixTheFindings",
             rule,
             pod(R"(
containers:
  - name: web
  - image: sidecar
initContainers:
  - name: init-a
  - name: init-b
)"),
             {error("No resources element in container so no cpu limits. (container=web)"),
              error("No resources element in container so no cpu limits. (container=-)")}},
            {"oneInitContainerLeavesNoSuffix",
             rule,
             pod(R"(
containers: [{name: web}]
initContainers: [{name: init-a}]
)"),
             {error("No resources element in container so no cpu limits.")}},
            {"noContainersNoFinding", rule, pod("hostname: x"), {}},
            {"containersNotAnArrayIsSilent", rule, pod("containers: {name: web}"), {}},
            {"deploymentWithoutSpec", rule, "{kind: Deployment, metadata: {name: app}}", {}},
            {"cronJobWithoutJobTemplate",
             rule,
             "{kind: CronJob, spec: {schedule: '* * * * *'}}",
             {}},
            {"podSpecNotAnObjectIsSilent", rule, "{kind: Pod, spec: [1]}", {}},
            {"containerNotAnObjectFails",
             rule,
             pod("containers: [web]"),
             {},
             unreadable(rule, "/spec/containers/0", "a string", "an object")},
            {"emptyResourcesFails",
             rule,
             "{kind: Pod, spec: {containers: [{name: web, resources: }]}}",
             {},
             unreadable(rule, "/spec/containers/0/resources", "null", "an object")},
            {"resourcesAsTextFails",
             rule,
             pod("containers: [{resources: big}]"),
             {},
             unreadable(rule, "/spec/containers/0/resources", "a string", "an object")},
            {"limitsAsTextFails",
             rule,
             workload("Deployment", "containers: [{resources: {limits: 1}}]"),
             {},
             unreadable(rule, "/spec/template/spec/containers/0/resources/limits", "a number",
                        "an object")},
            {"serviceIsNotAccepted", rule, "{kind: Service, spec: {}}", {}, "", false},
            {"noKindIsNotAccepted", rule, "{spec: {containers: []}}", {}, "", false},
            {"numericKindIsNotAccepted", rule, "{kind: 1, spec: {containers: []}}", {}, "", false},
        },
    });
}

// onlyMemoryLimits is a parameter because the outcome of that document depends on the rule:
// memory-limits expects no finding, the two requests rules a missing requests element. The other
// expected texts are put together from resource and type.
std::vector<RuleCase> otherResource(const std::string& rule, const std::string& resource,
                                    const std::string& type,
                                    const std::vector<LintError>& onlyMemoryLimits) {
    auto pod = [](const std::string& podSpec) { return workload("Pod", podSpec); };
    return joined({
        inEveryKind({"everyResourceSet", rule, "", {}}, kEveryResource),
        inEveryKind(
            {"noResources",
             rule,
             "",
             {error("No resources element in container so no " + resource + " " + type + ".")}},
            kContainerWithoutResources),
        {
            {"onlyMemoryLimits", rule, workload("Deployment", kOnlyMemoryLimits), onlyMemoryLimits},
            {"numericZero",
             rule,
             pod("containers: [{resources: {" + type + ": {" + resource + ": 0}}}]"),
             {error("Zero set as " + resource + " resource in container " + type + " resources")}},
            {"emptyTypedElementFails",
             rule,
             pod("containers: [{resources: {" + type + ": null}}]"),
             {},
             unreadable(rule, "/spec/containers/0/resources/" + type, "null", "an object")},
        },
    });
}

// caseName makes the row's name part of the test name, as in
// CpuLimits/ResourceRulesTest.JudgesTheDocument/noCpu. gtest needs these names unique within a
// table and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(CpuLimits, ResourceRulesTest, ::testing::ValuesIn(cpuLimits()), caseName);
INSTANTIATE_TEST_SUITE_P(
    CpuRequests, ResourceRulesTest,
    ::testing::ValuesIn(otherResource("cpu-requests", "cpu", "requests",
                                      {error("No requests element in container resources")})),
    caseName);
INSTANTIATE_TEST_SUITE_P(MemoryLimits, ResourceRulesTest,
                         ::testing::ValuesIn(otherResource("memory-limits", "memory", "limits",
                                                           {})),
                         caseName);
INSTANTIATE_TEST_SUITE_P(
    MemoryRequests, ResourceRulesTest,
    ::testing::ValuesIn(otherResource("memory-requests", "memory", "requests",
                                      {error("No requests element in container resources")})),
    caseName);

TEST(ResourceRulesTextsTest, NamesDescriptionsAndRemediations) {
    struct Row {
        const char* name;
        const char* description;
        const char* remediation;
    };
    for (const Row& row :
         {Row{"cpu-limits", "Ensures resources.limits.cpu is set.", "Set resources.limits.cpu."},
          Row{"cpu-requests", "Ensures resources.requests.cpu is set.",
              "Set resources.requests.cpu."},
          Row{"memory-limits", "Ensures resources.limits.memory is set.",
              "Set resources.limits.memory."},
          Row{"memory-requests", "Ensures resources.requests.memory is set.",
              "Set resources.requests.memory."}}) {
        // An unknown name makes makeRule() throw, which ends the test as failed before the
        // remaining rows are reached.
        auto rule = makeRule(row.name);
        EXPECT_EQ(row.name, rule->name());
        EXPECT_EQ(row.description, rule->description());
        EXPECT_EQ(row.remediation, rule->remediation());
    }
}

} // namespace
} // namespace kelpforge::core::command::impl::lint::builtin::testing
