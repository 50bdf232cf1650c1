/*
 * Warns when a workload's pod spec has hostIPC set to true. The shared runnable kinds and a
 * pod-spec table ending in /hostIPC go to the base, and doValidate() judges the value.
 */
#include "core/command/impl/lint/builtin/HostIPC.hpp"

#include "core/command/impl/lint/builtin/ContainerValueValidator.hpp"

namespace kelpforge::core::command::impl::lint::builtin {

HostIPC::HostIPC()
    : Rule(ContainerValueValidator::runnableKinds(),
           ContainerValueValidator::runnablePodSpecTable("/hostIPC"), nullptr, true) {}

std::string HostIPC::description() const {
    return "Alert on pods/deployment-likes with sharing host's IPC namespace";
}

std::string HostIPC::remediation() const {
    return "Ensure the host's IPC namespace is not shared.";
}

std::vector<LintError> HostIPC::doValidate(const LintableDescriptor& descriptor,
                                           const json::Json& value) {
    (void)descriptor;
    // The type test comes first because get<bool>() throws on other JSON types; the string "true"
    // therefore passes.
    if (value.is_boolean() && value.get<bool>()) {
        return {LintError(LintError::LintLevel::WARNING, "hostIPC is true")};
    }
    return {};
}

} // namespace kelpforge::core::command::impl::lint::builtin
