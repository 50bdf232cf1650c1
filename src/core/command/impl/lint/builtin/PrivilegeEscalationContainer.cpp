/*
 * Searches a workload's containers array for one that sets allowPrivilegeEscalation to true. The
 * constructor supplies the kinds and the pointers to the array, and doValidate walks the array it
 * is handed. At most one error comes back per array, however many containers match.
 */
#include "core/command/impl/lint/builtin/PrivilegeEscalationContainer.hpp"

#include "core/command/impl/lint/builtin/ContainerValueValidator.hpp"
#include "core/command/impl/lint/builtin/JsonMembers.hpp"

namespace kelpforge::core::command::impl::lint::builtin {

// The pointers end in /containers, so doValidate gets the whole array rather than one container.
// Init containers sit under a different key and are not covered. The nullptr leaves the rule
// without conditions.
PrivilegeEscalationContainer::PrivilegeEscalationContainer()
    : Rule(ContainerValueValidator::runnableKinds(),
           ContainerValueValidator::runnablePodSpecTable("/containers"), nullptr, true) {}

std::string PrivilegeEscalationContainer::description() const {
    return "Alert on containers of allowing privilege escalation that could gain more privileges "
           "than "
           "its parent process.";
}

std::string PrivilegeEscalationContainer::remediation() const {
    return "Ensure containers do not allow privilege escalation by setting\n"
           "allowPrivilegeEscalation=false, privileged=false and removing CAP_SYS_ADMIN "
           "capability.\n"
           "See https://kubernetes.io/docs/tasks/configure-pod-container/security-context/ for "
           "more "
           "details.";
}

std::vector<LintError>
PrivilegeEscalationContainer::doValidate(const LintableDescriptor& descriptor,
                                         const json::Json& value) {
    (void)descriptor;
    // Stops at the first match, so a malformed container after it is never read.
    for (const auto& element : JsonMembers::asArray(value, "containers")) {
        const json::Json* securityContext =
            JsonMembers::object(JsonMembers::asObject(element, "container"), "securityContext");
        // The fallback of false lets a missing setting pass; only an explicit true is reported.
        if (securityContext &&
            JsonMembers::flag(*securityContext, "allowPrivilegeEscalation", false)) {
            return {LintError(LintError::LintLevel::ERROR,
                              "'allowPrivilegeEscalation' is set to true")};
        }
    }
    return {};
}

} // namespace kelpforge::core::command::impl::lint::builtin
