/*
 * Tests, by table, the rules that look at what a pod takes from its host: shared namespaces and
 * hostPath volumes. Each table function builds cases of a document with its expected findings or
 * failure, and one parameterised test hands every case to judge. Shared snippets are wrapped for
 * every workload kind, while edge cases use a single kind. The tables also record where the rules
 * differ on null or malformed volumes, which may be ignored, reported as a finding or end in a
 * failure.
 */
#include "RuleCases.hpp"

namespace kelpforge::core::command::impl::lint::builtin::testing {
namespace {

class HostRulesTest : public RuleTableTest {};

TEST_P(HostRulesTest, JudgesTheDocument) {
    judge();
}

// A Pod holds its spec at /spec, a Deployment at /spec/template/spec. The choice of wrapper
// therefore decides the pointer that a missing-value finding must name.
std::string pod(const std::string& podSpec) {
    return workload("Pod", podSpec);
}
std::string deployment(const std::string& podSpec) {
    return workload("Deployment", podSpec);
}

// One table serves the three host namespace rules. Only the boolean true counts: false, null, an
// absent member and the text 'true' give nothing. The last case sets all three members and expects
// a single finding, so a rule that read a neighbour's member would fail it.
std::vector<RuleCase> hostNamespace(const std::string& rule, const std::string& member) {
    return joined({
        inEveryKind({"shared", rule, "", {warning(member + " is true")}}, member + ": true"),
        {
            {"notShared", rule, pod(member + ": false"), {}},
            {"textTrueIsNotShared", rule, pod(member + ": 'true'"), {}},
            {"nullIsNotShared", rule, pod(member + ": null"), {}},
            {"absent", rule, pod("hostname: x"), {}},
            {"otherNamespacesAreNotThisRulesBusiness",
             rule,
             pod("{hostIPC: true, hostNetwork: true, hostPID: true}"),
             {warning(member + " is true")}},
        },
    });
}

// Both paths end in docker.sock. The same two volumes must give one finding from docker-sock but
// two, in volume order, from writable-host-mount.
const char* const kTwoSockets = R"(
volumes:
  - {name: a, hostPath: {path: /var/run/docker.sock}}
  - {name: b, hostPath: {path: /run/docker.sock}}
)";

// The rule compares the end of the path, so /tmp/mydocker.sock matches and /var/run/docker.sock/
// does not. It stops at the first match, which is why a malformed volume after it goes unnoticed.
// A malformed volume met before any match gives a finding that names the whole volumes list, not a
// failure.
std::vector<RuleCase> dockerSock() {
    const std::string rule = "docker-sock";
    const LintError finding = error("docker.sock shouldn't be bound from the host");
    return joined({
        inEveryKind({"twoSocketsGiveOneFinding", rule, "", {finding}}, kTwoSockets),
        {
            {"suffixAnywhere",
             rule,
             pod("volumes: [{hostPath: {path: /tmp/mydocker.sock}}]"),
             {finding}},
            {"trailingSlashIsNoSocket",
             rule,
             pod("volumes: [{hostPath: {path: /var/run/docker.sock/}}]"),
             {}},
            {"emptyDir", rule, pod("volumes: [{name: tmp, emptyDir: {}}]"), {}},
            {"noVolumes", rule, deployment("containers: []"), {}},
            {"nullVolumesAreFine", rule, deployment("volumes: null"), {}},
            {"malformedVolumeAfterTheMatchIsNotRead",
             rule,
             pod("volumes: [{hostPath: {path: /docker.sock}}, 1]"),
             {finding}},
            {"nullHostPathGivesTheMissingValueFinding",
             rule,
             deployment("volumes: [{hostPath: }]"),
             {error("No '/spec/template/spec/volumes' in 'web'")}},
            {"volumeNotAnObjectGivesTheMissingValueFinding",
             rule,
             pod("volumes: [x]"),
             {error("No '/spec/volumes' in 'web'")}},
        },
    });
}

// Paths are compared as written: of the six volumes, the two /etc and the / are reported, while
// /etc/ssl and /etc/ are not. Repeated paths are reported each time, in volume order. Unlike
// docker-sock, a malformed volume fails the rule and the pointer names its index.
std::vector<RuleCase> sensitiveMounts() {
    const std::string rule = "sensitive-host-mounts";
    return joined({
        inEveryKind({"systemDirectories",
                     rule,
                     "",
                     {error("'/etc' shouldn't be mounted directly"),
                      error("'/' shouldn't be mounted directly"),
                      error("'/etc' shouldn't be mounted directly")}},
                    R"(
volumes:
  - {hostPath: {path: /etc}}
  - {hostPath: {path: /etc/ssl}}
  - {hostPath: {path: /etc/}}
  - {hostPath: {path: /}}
  - {emptyDir: {}}
  - {hostPath: {path: /etc}}
)"),
        {
            {"noVolumes", rule, deployment("containers: []"), {}},
            {"nullVolumesGiveTheMissingValueFinding",
             rule,
             deployment("volumes: null"),
             {error("No '/spec/template/spec/volumes' in 'web'")}},
            {"volumeNotAnObjectFails",
             rule,
             pod("volumes: [x]"),
             {},
             unreadable(rule, "/spec/volumes/0", "a string", "an object")},
            {"nullHostPathFails",
             rule,
             pod("volumes: [{name: a}, {hostPath: }]"),
             {},
             unreadable(rule, "/spec/volumes/1/hostPath", "null", "an object")},
        },
    });
}

// Each hostPath volume counts, whatever its path. A path that is not text, such as the number 3,
// is still reported, with an empty path in the message. For a Service, the trailing arguments
// expect no failure and a refusal by accept.
std::vector<RuleCase> writableHostPath() {
    const std::string rule = "writable-host-mount";
    return joined({
        inEveryKind({"everyHostPathInVolumeOrder",
                     rule,
                     "",
                     {error("host path '/var/run/docker.sock' made available to container(s)"),
                      error("host path '/run/docker.sock' made available to container(s)")}},
                    kTwoSockets),
        {
            {"pathlessHostPath",
             rule,
             pod("volumes: [{hostPath: {path: 3}}, {emptyDir: {}}]"),
             {error("host path '' made available to container(s)")}},
            {"etc",
             rule,
             pod("volumes: [{hostPath: {path: /etc}}]"),
             {error("host path '/etc' made available to container(s)")}},
            {"nullVolumesGiveTheMissingValueFinding",
             rule,
             workload("CronJob", "volumes: null"),
             {error("No '/spec/jobTemplate/spec/template/spec/volumes' in 'web'")}},
            {"hostPathAsTextFails",
             rule,
             pod("volumes: [{hostPath: /etc}]"),
             {},
             unreadable(rule, "/spec/volumes/0/hostPath", "a string", "an object")},
            {"serviceIsNotAccepted", rule, "{kind: Service}", {}, "", false},
        },
    });
}

// The prefix of each instantiation keeps the test names apart, since tables reuse case names such
// as noVolumes.
INSTANTIATE_TEST_SUITE_P(HostIPC, HostRulesTest,
                         ::testing::ValuesIn(hostNamespace("host-ipc", "hostIPC")), caseName);
INSTANTIATE_TEST_SUITE_P(HostNetwork, HostRulesTest,
                         ::testing::ValuesIn(hostNamespace("host-network", "hostNetwork")),
                         caseName);
INSTANTIATE_TEST_SUITE_P(HostPID, HostRulesTest,
                         ::testing::ValuesIn(hostNamespace("host-pid", "hostPID")), caseName);
INSTANTIATE_TEST_SUITE_P(DockerSock, HostRulesTest, ::testing::ValuesIn(dockerSock()), caseName);
INSTANTIATE_TEST_SUITE_P(SensitiveHostMounts, HostRulesTest, ::testing::ValuesIn(sensitiveMounts()),
                         caseName);
INSTANTIATE_TEST_SUITE_P(WritableHostPath, HostRulesTest, ::testing::ValuesIn(writableHostPath()),
                         caseName);

} // namespace
} // namespace kelpforge::core::command::impl::lint::builtin::testing
