/*
 * Warns when a workload's pod spec has hostNetwork set to true. Construction picks the runnable
 * kinds and the /hostNetwork location inside their pod specs; doValidate() then decides on the
 * value without looking at the descriptor.
 */
#include "core/command/impl/lint/builtin/HostNetwork.hpp"

#include "core/command/impl/lint/builtin/ContainerValueValidator.hpp"

namespace kelpforge::core::command::impl::lint::builtin {

HostNetwork::HostNetwork()
    : Rule(ContainerValueValidator::runnableKinds(),
           ContainerValueValidator::runnablePodSpecTable("/hostNetwork"), nullptr, true) {}

std::string HostNetwork::description() const {
    return "Alert on pods/deployment-likes with sharing host's network namespace";
}

std::string HostNetwork::remediation() const {
    return "Ensure the host's network namespace is not shared.";
}

std::vector<LintError> HostNetwork::doValidate(const LintableDescriptor& descriptor,
                                               const json::Json& value) {
    (void)descriptor;
    // Only JSON true warns. A number or string stops at the type test, before get<bool>() could
    // throw on it.
    if (value.is_boolean() && value.get<bool>()) {
        return {LintError(LintError::LintLevel::WARNING, "hostNetwork is true")};
    }
    return {};
}

} // namespace kelpforge::core::command::impl::lint::builtin
