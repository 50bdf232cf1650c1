/*
 * Looks for a container whose securityContext sets privileged to true and reports it with a single
 * error. The constructor picks the workload kinds and the place of the array, while doValidate
 * does the search and keeps no state between calls.
 */
#include "core/command/impl/lint/builtin/PrivilegedContainer.hpp"

#include "core/command/impl/lint/builtin/ContainerValueValidator.hpp"
#include "core/command/impl/lint/builtin/JsonMembers.hpp"

namespace kelpforge::core::command::impl::lint::builtin {

PrivilegedContainer::PrivilegedContainer()
    : Rule(ContainerValueValidator::runnableKinds(),
           ContainerValueValidator::runnablePodSpecTable("/containers"), nullptr, true) {}

std::string PrivilegedContainer::description() const {
    return "Indicates when deployments have containers running in privileged mode.";
}

std::string PrivilegedContainer::remediation() const {
    return "Do not run your container as privileged unless it is required.";
}

std::vector<LintError> PrivilegedContainer::doValidate(const LintableDescriptor& descriptor,
                                                       const json::Json& value) {
    (void)descriptor;
    // Stops at the first match, so a malformed container after it is never read.
    for (const auto& element : JsonMembers::asArray(value, "containers")) {
        const json::Json* securityContext =
            JsonMembers::object(JsonMembers::asObject(element, "container"), "securityContext");
        // A container with no securityContext is skipped, and an absent flag counts as false. Two
        // containers, the first without a securityContext and the second with privileged: true,
        // give one error.
        if (securityContext && JsonMembers::flag(*securityContext, "privileged", false)) {
            return {LintError(LintError::LintLevel::ERROR, "'privileged' is set to true")};
        }
    }
    return {};
}

} // namespace kelpforge::core::command::impl::lint::builtin
