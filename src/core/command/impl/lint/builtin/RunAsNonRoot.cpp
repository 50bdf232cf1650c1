/*
 * Reports container security settings that explicitly permit running as root. validate makes two
 * independent tests, one on runAsNonRoot and one on runAsUser, so a container can collect two
 * errors.
 */
#include "core/command/impl/lint/builtin/RunAsNonRoot.hpp"

#include "core/command/impl/lint/builtin/JsonMembers.hpp"

namespace kelpforge::core::command::impl::lint::builtin {

RunAsNonRoot::RunAsNonRoot() = default;

std::string RunAsNonRoot::description() const {
    return "Indicates when containers are not set to runAsNonRoot.";
}

std::string RunAsNonRoot::remediation() const {
    return "Set runAsUser to a non-zero number and runAsNonRoot to true in your pod or container "
           "securityContext.\n"
           "Refer to https://kubernetes.io/docs/tasks/configure-pod-container/security-context/ "
           "for "
           "details.";
}

std::vector<LintError> RunAsNonRoot::validate(const json::Json& container,
                                              const LintableDescriptor& descriptor) {
    (void)descriptor;
    // Only the container's own security context is read, not the pod's.
    const json::Json* securityContext = JsonMembers::object(container, "securityContext");
    std::vector<LintError> out;
    if (!securityContext) {
        return out;
    }
    // The fallback of true lets an absent setting pass; only an explicit false counts.
    if (!JsonMembers::flag(*securityContext, "runAsNonRoot", true)) {
        out.emplace_back(LintError::LintLevel::ERROR, "'runAsNonRoot' is false");
    }
    // An absent runAsUser becomes 1000, and any non-zero value passes. With runAsNonRoot false and
    // runAsUser 0, both errors are returned, in that order.
    if (JsonMembers::number(*securityContext, "runAsUser").value_or(1000) == 0) {
        out.emplace_back(LintError::LintLevel::ERROR, "'runAsUser' is 0");
    }
    return out;
}

} // namespace kelpforge::core::command::impl::lint::builtin
