/*
 * Runs the container security rules over small YAML documents and compares acceptance, findings or
 * the failure message with a table. Each function builds the cases of one rule, or of two rules
 * that differ only in their flag, and the instantiations at the end feed them to one parameterised
 * test. inEveryKind repeats a case with the same pod spec under several workload kinds, while
 * pod() and deployment() build a document for one kind. The tables also record which malformed
 * parts give a missing-value finding and which fail the rule, and that differs from rule to rule.
 */
#include "RuleCases.hpp"

namespace kelpforge::core::command::impl::lint::builtin::testing {
namespace {

class ContainerSecurityRulesTest : public RuleTableTest {};

// The body is the same for each rule because judge() does all the comparing. A new rule needs only
// a function that returns its cases and an instantiation below.
TEST_P(ContainerSecurityRulesTest, JudgesTheDocument) {
    judge();
}

// The argument is the YAML of the pod spec alone, in flow or block form. For a Pod it sits
// directly under /spec, which is why the failure paths of these cases start with /spec/containers.
std::string pod(const std::string& podSpec) {
    return workload("Pod", podSpec);
}
// Here the pod spec lies deeper, under /spec/template/spec, so the same fault is reported with a
// longer path than for a Pod.
std::string deployment(const std::string& podSpec) {
    return workload("Deployment", podSpec);
}

// Serves two rules that judge alike and differ in the securityContext flag they read. The flag is
// pasted into both the YAML and the expected text, so it must be a plain member name.
std::vector<RuleCase> privileged(const std::string& rule, const std::string& flag) {
    // The text names the flag but no container, so it is the same whichever container matched.
    const std::string finding = "'" + flag + "' is set to true";
    // The search ends at the first match: two flagged containers give one finding, and the number
    // 3 after a match is never looked at. Only the JSON boolean true counts, not the text 'true',
    // and init containers are left out. Null containers, a container that is a text and a null
    // securityContext all give the missing-value finding instead of a failure, although an absent
    // containers member gives nothing. The closing false in the ConfigMap case says that the rule
    // must not accept that kind at all.
    return joined({
        inEveryKind({"twoMatchingContainersGiveOneFinding", rule, "", {error(finding)}},
                    "containers: [{securityContext: {" + flag + ": true}}, {securityContext: {" +
                        flag + ": true}}]"),
        {
            {"notSet", rule, pod("containers: [{name: web}, {securityContext: {}}]"), {}},
            {"false", rule, pod("containers: [{securityContext: {" + flag + ": false}}]"), {}},
            {"textTrueIsNoFlag",
             rule,
             pod("containers: [{securityContext: {" + flag + ": 'true'}}]"),
             {}},
            {"initContainersAreNotRead",
             rule,
             pod("{containers: [], initContainers: [{securityContext: {" + flag + ": true}}]}"),
             {}},
            {"malformedContainerAfterTheMatchIsNotRead",
             rule,
             pod("containers: [{securityContext: {" + flag + ": true}}, 3]"),
             {error(finding)}},
            {"noContainersMember", rule, pod("hostname: x"), {}},
            {"nullContainersGiveTheMissingValueFinding",
             rule,
             pod("containers: null"),
             {error("No '/spec/containers' in 'web'")}},
            {"containerNotAnObjectGivesTheMissingValueFinding",
             rule,
             workload("CronJob", "containers: [web]"),
             {error("No '/spec/jobTemplate/spec/template/spec/containers' in 'web'")}},
            {"nullSecurityContextGivesTheMissingValueFinding",
             rule,
             deployment("containers: [{securityContext: }]"),
             {error("No '/spec/template/spec/containers' in 'web'")}},
            {"configMapIsNotAccepted", rule, "{kind: ConfigMap}", {}, "", false},
        },
    });
}

// Unlike the flag rules above, this one goes through all containers and gathers the ports before
// it reports, so the findings are distinct and ascending whatever the order in the document.
std::vector<RuleCase> privilegedPorts() {
    const std::string rule = "privileged-ports";
    // Port 80 occurs twice but is reported once, and 0 comes first although it stands in the
    // second container. The upper bound is inclusive: 1024 is reported and 1025 is not. The value
    // -1, an entry without containerPort and a container without ports add nothing. The last
    // container contributes the 22, and its 4294967296, too large for 32 bits, adds no further
    // line to the four expected.
    const char* ports = R"(
containers:
  - ports: [{containerPort: 80}, {containerPort: 1025}, {containerPort: 80}]
  - ports: [{containerPort: 0}, {containerPort: 1024}, {containerPort: -1}, {name: http}]
  - name: no-ports
  - ports: [{containerPort: 4294967296}, {containerPort: '22'}, {containerPort: 22.9}]
)";
    // The same document serves both kind lists: Deployment and DeploymentConfig are judged, while
    // Pod, Job and CronJob must be turned away before any judgement. Containers that are not an
    // array give the missing-value finding, but a wrong type further down, such as a container 1,
    // null ports or a port entry 80, fails the rule with the exact path.
    return joined({
        inEveryKind({"distinctAscendingPrivilegedPorts",
                     rule,
                     "",
                     {error("priviledged port used by container: 0"),
                      error("priviledged port used by container: 22"),
                      error("priviledged port used by container: 80"),
                      error("priviledged port used by container: 1024")}},
                    ports, {"Deployment", "DeploymentConfig"}),
        inEveryKind({"otherKindsAreNotAccepted", rule, "", {}, "", false}, ports,
                    {"Pod", "Job", "CronJob"}),
        {
            {"noPrivilegedPort",
             rule,
             deployment("containers: [{ports: [{containerPort: 8080}]}]"),
             {}},
            {"noContainers", rule, deployment("hostname: x"), {}},
            {"containersNotAnArrayGiveTheMissingValueFinding",
             rule,
             deployment("containers: {a: 1}"),
             {error("No '/spec/template/spec/containers' in 'web'")}},
            {"containerNotAnObjectFails",
             rule,
             deployment("containers: [1]"),
             {},
             unreadable(rule, "/spec/template/spec/containers/0", "a number", "an object")},
            {"nullPortsFail",
             rule,
             deployment("containers: [{ports: }]"),
             {},
             unreadable(rule, "/spec/template/spec/containers/0/ports", "null", "an array")},
            {"portEntryNotAnObjectFails",
             rule,
             deployment("containers: [{ports: [80]}]"),
             {},
             unreadable(rule, "/spec/template/spec/containers/0/ports/0", "a number", "an object")},
        },
    });
}

// Init containers are judged along with the ordinary ones here, and the findings are neither
// merged nor sorted.
std::vector<RuleCase> dropNetRaw() {
    const std::string rule = "drop-net-raw-capability";
    // Shared by the cases where the message has no container suffix. Two equal findings in a row
    // are expected when the capability is listed twice.
    const LintError finding = error("'NET_RAW' capabilities usage");
    // Only the exact text NET_RAW under "add" counts: net_raw, the number 3 and an entry under
    // "drop" are passed over without an error. With two init containers, the one named a gets the
    // suffix (init-container=a), so the reader can tell which is meant. An empty capabilities
    // object is fine, but null fails, as does "add" given as a text instead of an array.
    return joined({
        inEveryKind({"addedTwiceGivesTwoFindings", rule, "", {finding, finding}},
                    "containers: [{securityContext: {capabilities: {add: [NET_RAW, CHOWN, "
                    "NET_RAW]}}}]"),
        inEveryKind({"initContainersAreJudged", rule, "", {finding}},
                    "{containers: [{name: web}], initContainers: [{securityContext: "
                    "{capabilities: {add: [NET_RAW]}}}]}"),
        {
            {"lowerCaseAndDroppedAreFine",
             rule,
             pod("containers: [{securityContext: {capabilities: {add: [net_raw, 3], drop: "
                 "[NET_RAW]}}}]"),
             {}},
            {"nothingAdded", rule, pod("containers: [{securityContext: {capabilities: {}}}]"), {}},
            {"suffixWithTwoInitContainers",
             rule,
             pod("{containers: [{name: web}], initContainers: [{name: a, securityContext: "
                 "{capabilities: {add: [NET_RAW]}}}, {name: b}]}"),
             {error("'NET_RAW' capabilities usage (init-container=a)")}},
            {"nullCapabilitiesFail",
             rule,
             pod("containers: [{securityContext: {capabilities: }}]"),
             {},
             unreadable(rule, "/spec/containers/0/securityContext/capabilities", "null",
                        "an object")},
            {"addAsTextFails",
             rule,
             pod("containers: [{securityContext: {capabilities: {add: NET_RAW}}}]"),
             {},
             unreadable(rule, "/spec/containers/0/securityContext/capabilities/add", "a string",
                        "an array")},
        },
    });
}

// Reports a container only when the flag is present and is the JSON boolean false. Leaving out the
// flag or the whole securityContext gives no finding.
std::vector<RuleCase> readOnlyRootFs() {
    const std::string rule = "no-read-only-root-fs";
    // The quoted 'false' is a text and so no flag, which gives neither a finding nor a failure. A
    // securityContext that is itself a text does fail the rule, because nothing can be read from
    // it. The init container case has an empty containers list, so its finding can come only from
    // the init container.
    return joined({
        inEveryKind(
            {"explicitlyWritable", rule, "", {error("'readOnlyRootFilesystem' set to true")}},
            "containers: [{securityContext: {readOnlyRootFilesystem: false}}]"),
        {
            {"readOnly",
             rule,
             pod("containers: [{securityContext: {readOnlyRootFilesystem: true}}]"),
             {}},
            {"emptySecurityContext", rule, pod("containers: [{securityContext: {}}]"), {}},
            {"noSecurityContext", rule, pod("containers: [{name: web}]"), {}},
            {"textFalseIsNoFlag",
             rule,
             pod("containers: [{securityContext: {readOnlyRootFilesystem: 'false'}}]"),
             {}},
            {"initContainerWritable",
             rule,
             pod("{containers: [], initContainers: [{securityContext: {readOnlyRootFilesystem: "
                 "false}}]}"),
             {error("'readOnlyRootFilesystem' set to true")}},
            {"securityContextAsTextFails",
             rule,
             pod("containers: [{securityContext: strict}]"),
             {},
             unreadable(rule, "/spec/containers/0/securityContext", "a string", "an object")},
        },
    });
}

// Looks at the env entries of containers and init containers and reports each one whose valueFrom
// has a secretKeyRef member.
std::vector<RuleCase> secretFromEnv() {
    const std::string rule = "read-secret-from-env-var";
    // Presence decides, not content: secretKeyRef set to null or to {} counts as a secret. One
    // level up null is not tolerated, so an empty valueFrom fails with its path. In the first
    // document a plain value, a configMapKeyRef and the secretRef under envFrom all pass, which
    // leaves TOKEN as the only finding. An entry without a name is still reported, with '' in the
    // place of the name.
    return joined({
        inEveryKind({"secretKeyRef",
                     rule,
                     "",
                     {error("Secret read from env for 'TOKEN' environment variable")}},
                    R"(
containers:
  - env:
      - {name: PLAIN, value: x}
      - {name: FROM_MAP, valueFrom: {configMapKeyRef: {name: c, key: k}}}
      - {name: TOKEN, valueFrom: {secretKeyRef: {name: s, key: token}}}
    envFrom: [{secretRef: {name: s}}]
)"),
        {
            {"nullSecretKeyRefCounts",
             rule,
             pod("containers: [{env: [{name: A, valueFrom: {secretKeyRef: null}}]}]"),
             {error("Secret read from env for 'A' environment variable")}},
            {"unnamedEntry",
             rule,
             pod("containers: [{env: [{valueFrom: {secretKeyRef: {}}}]}]"),
             {error("Secret read from env for '' environment variable")}},
            {"initContainer",
             rule,
             pod("{containers: [], initContainers: [{env: [{name: T, valueFrom: {secretKeyRef: "
                 "{}}}]}]}"),
             {error("Secret read from env for 'T' environment variable")}},
            {"noEnv", rule, pod("containers: [{name: web}]"), {}},
            {"envEntryNotAnObjectFails",
             rule,
             pod("containers: [{env: [TOKEN]}]"),
             {},
             unreadable(rule, "/spec/containers/0/env/0", "a string", "an object")},
            {"nullValueFromFails",
             rule,
             pod("containers: [{env: [{name: A, valueFrom: }]}]"),
             {},
             unreadable(rule, "/spec/containers/0/env/0/valueFrom", "null", "an object")},
        },
    });
}

// Two separate tests on one securityContext: the flag being false and the user being 0. A
// container that fails both gets two findings, the flag first.
std::vector<RuleCase> runAsNonRoot() {
    const std::string rule = "run-as-non-root";
    // The user number is cut to a whole number before the comparison, so 0.5 becomes 0 and is
    // reported. The text '0' is not a number and passes. 4294967296 is 2 to the power of 32 and
    // would turn into 0 if it were simply narrowed to 32 bits, so its case guards against taking a
    // huge user for root. A securityContext on the pod itself is not consulted, even with user 0.
    return joined({
        inEveryKind({"rootInBothWays",
                     rule,
                     "",
                     {error("'runAsNonRoot' is false"), error("'runAsUser' is 0")}},
                    "containers: [{securityContext: {runAsNonRoot: false, runAsUser: 0}}]"),
        {
            {"nonRoot",
             rule,
             pod("containers: [{securityContext: {runAsNonRoot: true, runAsUser: 1000}}]"),
             {}},
            {"onlyUserZero",
             rule,
             pod("containers: [{securityContext: {runAsUser: 0}}]"),
             {error("'runAsUser' is 0")}},
            {"fractionDropped",
             rule,
             pod("containers: [{securityContext: {runAsUser: 0.5}}]"),
             {error("'runAsUser' is 0")}},
            {"textZeroAndHugeUsersAreFine",
             rule,
             pod("containers: [{securityContext: {runAsUser: '0'}}, {securityContext: "
                 "{runAsUser: 4294967296}}]"),
             {}},
            {"podSecurityContextIsNotRead",
             rule,
             pod("{securityContext: {runAsUser: 0}, containers: [{name: web}]}"),
             {}},
            {"initContainer",
             rule,
             pod("{containers: [], initContainers: [{securityContext: {runAsNonRoot: false}}]}"),
             {error("'runAsNonRoot' is false")}},
            {"nullSecurityContextFails",
             rule,
             pod("containers: [{securityContext: }]"),
             {},
             unreadable(rule, "/spec/containers/0/securityContext", "null", "an object")},
        },
    });
}

// Matches the exact text Unmasked in containers and init containers alike. The comparison is
// case-sensitive, so unmasked passes just as Default does.
std::vector<RuleCase> procMount() {
    const std::string rule = "unsafe-proc-mount";
    return joined({
        inEveryKind({"unmasked", rule, "", {error("procMount=Unmasked is used")}},
                    "containers: [{securityContext: {procMount: Unmasked}}]"),
        {
            {"lowerCaseIsFine",
             rule,
             pod("containers: [{securityContext: {procMount: unmasked}}]"),
             {}},
            {"default", rule, pod("containers: [{securityContext: {procMount: Default}}]"), {}},
            {"initContainerUnmasked",
             rule,
             pod("{containers: [{name: web}], initContainers: [{securityContext: {procMount: "
                 "Unmasked}}]}"),
             {error("procMount=Unmasked is used")}},
        },
    });
}

// Reports sysctls by the start of their name, one finding for each entry in document order, with
// repeats kept.
std::vector<RuleCase> sysctls() {
    const std::string rule = "unsafe-sysctls";
    // Eight entries give five findings. The kernel names are not refused as a whole: kernel.shmmax
    // and kernel.sem are reported but kernel.pid_max is not, and vm.swappiness passes too. The
    // repeated net.ipv4.ip_forward is reported twice. A name that is the number 12 is skipped,
    // whereas an entry that is a bare text instead of an object fails the rule with its index in
    // the path.
    return joined({
        inEveryKind({"unsafePrefixes",
                     rule,
                     "",
                     {error("Sysctls 'kernel.shmmax' is not recommended"),
                      error("Sysctls 'kernel.sem' is not recommended"),
                      error("Sysctls 'fs.mqueue.msg_max' is not recommended"),
                      error("Sysctls 'net.ipv4.ip_forward' is not recommended"),
                      error("Sysctls 'net.ipv4.ip_forward' is not recommended")}},
                    R"(
containers:
  - securityContext:
      sysctls:
        - {name: kernel.shmmax, value: '1'}
        - {name: vm.swappiness, value: '1'}
        - {name: kernel.sem}
        - {name: kernel.pid_max}
        - {name: fs.mqueue.msg_max}
        - {name: net.ipv4.ip_forward}
        - {name: net.ipv4.ip_forward}
        - {name: 12}
)"),
        {
            {"noSysctls", rule, pod("containers: [{securityContext: {}}]"), {}},
            {"sysctlNotAnObjectFails",
             rule,
             pod("containers: [{securityContext: {sysctls: [net.core]}}]"),
             {},
             unreadable(rule, "/spec/containers/0/securityContext/sysctls/0", "a string",
                        "an object")},
        },
    });
}

// The prefix given first keeps the tests of the rules apart. This is needed because the same case
// names recur, and this table and the next even share all of theirs. ValuesIn copies the cases, so
// passing a temporary vector is fine.
INSTANTIATE_TEST_SUITE_P(PrivilegedContainer, ContainerSecurityRulesTest,
                         ::testing::ValuesIn(privileged("privileged-container", "privileged")),
                         caseName);
// The same table as above with the other flag, so a case added to privileged() is run for both
// rules.
INSTANTIATE_TEST_SUITE_P(PrivilegeEscalationContainer, ContainerSecurityRulesTest,
                         ::testing::ValuesIn(privileged("privilege-escalation-container",
                                                        "allowPrivilegeEscalation")),
                         caseName);
// GoogleTest requires the names from caseName to be unique within one instantiation, so a new case
// must not reuse a name of its own table.
INSTANTIATE_TEST_SUITE_P(PrivilegedPorts, ContainerSecurityRulesTest,
                         ::testing::ValuesIn(privilegedPorts()), caseName);
INSTANTIATE_TEST_SUITE_P(DropNetRawCapability, ContainerSecurityRulesTest,
                         ::testing::ValuesIn(dropNetRaw()), caseName);
INSTANTIATE_TEST_SUITE_P(NoReadOnlyRootFS, ContainerSecurityRulesTest,
                         ::testing::ValuesIn(readOnlyRootFs()), caseName);
INSTANTIATE_TEST_SUITE_P(ReadSecretFromEnvVar, ContainerSecurityRulesTest,
                         ::testing::ValuesIn(secretFromEnv()), caseName);
INSTANTIATE_TEST_SUITE_P(RunAsNonRoot, ContainerSecurityRulesTest,
                         ::testing::ValuesIn(runAsNonRoot()), caseName);
INSTANTIATE_TEST_SUITE_P(UnsafeProcMount, ContainerSecurityRulesTest,
                         ::testing::ValuesIn(procMount()), caseName);
INSTANTIATE_TEST_SUITE_P(UnsafeSysctls, ContainerSecurityRulesTest, ::testing::ValuesIn(sysctls()),
                         caseName);

} // namespace
} // namespace kelpforge::core::command::impl::lint::builtin::testing
