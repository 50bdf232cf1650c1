/*
 * Warns when a workload's pod spec has hostPID set to true. The base receives the runnable kinds
 * with a table for /hostPID in their pod specs, and doValidate() turns a value into a warning or
 * nothing.
 */
#include "core/command/impl/lint/builtin/HostPID.hpp"

#include "core/command/impl/lint/builtin/ContainerValueValidator.hpp"

namespace kelpforge::core::command::impl::lint::builtin {

HostPID::HostPID()
    : Rule(ContainerValueValidator::runnableKinds(),
           ContainerValueValidator::runnablePodSpecTable("/hostPID"), nullptr, true) {}

std::string HostPID::description() const {
    return "Alert on pods/deployment-likes with sharing host's process namespace";
}

std::string HostPID::remediation() const {
    return "Ensure the host's process namespace is not shared.";
}

std::vector<LintError> HostPID::doValidate(const LintableDescriptor& descriptor,
                                           const json::Json& value) {
    (void)descriptor;
    // Short-circuiting matters here: get<bool>() is reached only for a JSON boolean and would
    // throw for a string or number.
    if (value.is_boolean() && value.get<bool>()) {
        return {LintError(LintError::LintLevel::WARNING, "hostPID is true")};
    }
    return {};
}

} // namespace kelpforge::core::command::impl::lint::builtin
