/*
 * Builds the table of built-in lint rules and looks entries up in it by identifier or by type
 * name. Each row comes from the entry() template, which reads the constants of a rule class and
 * adds two functions that create or register the rule on demand. The table is made on the first
 * call of catalogue() and then shared, so both lookups return pointers into the same lasting
 * vector.
 */
#include "core/command/impl/lint/builtin/BuiltinRules.hpp"
#include "core/command/impl/lint/builtin/AccessToCreatePods.hpp"
#include "core/command/impl/lint/builtin/AccessToSecrets.hpp"
#include "core/command/impl/lint/builtin/CheckCpuLimits.hpp"
#include "core/command/impl/lint/builtin/CheckCpuRequests.hpp"
#include "core/command/impl/lint/builtin/CheckMemoryLimits.hpp"
#include "core/command/impl/lint/builtin/CheckMemoryRequests.hpp"
#include "core/command/impl/lint/builtin/DNSConfigOptions.hpp"
#include "core/command/impl/lint/builtin/DefaultServiceAccount.hpp"
#include "core/command/impl/lint/builtin/DeprecatedServiceAccountField.hpp"
#include "core/command/impl/lint/builtin/DockerSock.hpp"
#include "core/command/impl/lint/builtin/DropNetRawCapability.hpp"
#include "core/command/impl/lint/builtin/DuplicateEnvVar.hpp"
#include "core/command/impl/lint/builtin/HPAMinimumThreeReplicas.hpp"
#include "core/command/impl/lint/builtin/HostIPC.hpp"
#include "core/command/impl/lint/builtin/HostNetwork.hpp"
#include "core/command/impl/lint/builtin/HostPID.hpp"
#include "core/command/impl/lint/builtin/LivenessProbeImage.hpp"
#include "core/command/impl/lint/builtin/MinimumThreeReplicas.hpp"
#include "core/command/impl/lint/builtin/MismatchingSelector.hpp"
#include "core/command/impl/lint/builtin/NoExtensionsV1Beta.hpp"
#include "core/command/impl/lint/builtin/NoLatestImage.hpp"
#include "core/command/impl/lint/builtin/NoReadOnlyRootFS.hpp"
#include "core/command/impl/lint/builtin/PrivilegeEscalationContainer.hpp"
#include "core/command/impl/lint/builtin/PrivilegedContainer.hpp"
#include "core/command/impl/lint/builtin/PrivilegedPorts.hpp"
#include "core/command/impl/lint/builtin/ReadSecretFromEnvVar.hpp"
#include "core/command/impl/lint/builtin/ReadinessProbeImage.hpp"
#include "core/command/impl/lint/builtin/RunAsNonRoot.hpp"
#include "core/command/impl/lint/builtin/SensitiveHostMounts.hpp"
#include "core/command/impl/lint/builtin/SetAntiAffinity.hpp"
#include "core/command/impl/lint/builtin/UnsafeProcMount.hpp"
#include "core/command/impl/lint/builtin/UnsafeSysctls.hpp"
#include "core/command/impl/lint/builtin/UseNamespace.hpp"
#include "core/command/impl/lint/builtin/WildcardUsedInRules.hpp"
#include "core/command/impl/lint/builtin/WritableHostPath.hpp"

namespace kelpforge::core::command::impl::lint::builtin {
namespace {

// A rule class fits here when it has kName, kTypeName and kClassName, can be made without
// arguments and derives from LintingCheck; otherwise the catalogue does not compile. For
// CheckCpuLimits the row starts with "cpu-limits" and "CheckCpuLimits". The lambdas capture
// nothing, so building a row creates no rule, and each call of the first one makes a new instance.
template <class Rule>
BuiltinRules::Entry entry() {
    return {Rule::kName, Rule::kTypeName, Rule::kClassName,
            [] { return std::static_pointer_cast<LintingCheck>(std::make_shared<Rule>()); },
            [] { return service::registration::shared<Rule, LintingCheck>(); }};
}

} // namespace

// A function-local static is initialised once, even when several threads call at the same time.
// The vector is const and lives until the program ends, so references and entry pointers taken
// from it stay valid. A new rule needs its header included above and one row here; its place in
// the list is its place in the fixed order.
const std::vector<BuiltinRules::Entry>& BuiltinRules::catalogue() {
    static const std::vector<Entry> rules{
        // resources
        entry<CheckCpuLimits>(),
        entry<CheckCpuRequests>(),
        entry<CheckMemoryLimits>(),
        entry<CheckMemoryRequests>(),
        // RBAC and across descriptors
        entry<AccessToCreatePods>(),
        entry<AccessToSecrets>(),
        entry<DuplicateEnvVar>(),
        entry<WildcardUsedInRules>(),
        // container security
        entry<PrivilegedContainer>(),
        entry<PrivilegeEscalationContainer>(),
        entry<PrivilegedPorts>(),
        entry<DropNetRawCapability>(),
        entry<NoReadOnlyRootFS>(),
        entry<ReadSecretFromEnvVar>(),
        entry<RunAsNonRoot>(),
        entry<UnsafeProcMount>(),
        entry<UnsafeSysctls>(),
        // workloads and configuration
        entry<DNSConfigOptions>(),
        entry<DefaultServiceAccount>(),
        entry<DeprecatedServiceAccountField>(),
        entry<HPAMinimumThreeReplicas>(),
        entry<MinimumThreeReplicas>(),
        entry<MismatchingSelector>(),
        entry<NoExtensionsV1Beta>(),
        entry<SetAntiAffinity>(),
        entry<NoLatestImage>(),
        entry<LivenessProbeImage>(),
        entry<ReadinessProbeImage>(),
        entry<UseNamespace>(),
        // host namespaces and host volumes
        entry<HostIPC>(),
        entry<HostNetwork>(),
        entry<HostPID>(),
        entry<DockerSock>(),
        entry<SensitiveHostMounts>(),
        entry<WritableHostPath>(),
    };
    return rules;
}

// Scans in catalogue order and returns the first exact, case-sensitive match, so identifiers have
// to be unique for each rule to be reachable. "cpu-limits" finds the row of CheckCpuLimits.
const BuiltinRules::Entry* BuiltinRules::findByName(std::string_view name) {
    for (const auto& rule : catalogue()) {
        if (rule.name == name) {
            return &rule;
        }
    }
    return nullptr;
}

// Works like findByName() but on the class name without namespace, so "CheckCpuLimits" leads to
// the same row as "cpu-limits" does there. The caller must not delete the result.
const BuiltinRules::Entry* BuiltinRules::findByTypeName(std::string_view typeName) {
    for (const auto& rule : catalogue()) {
        if (rule.typeName == typeName) {
            return &rule;
        }
    }
    return nullptr;
}

} // namespace kelpforge::core::command::impl::lint::builtin
