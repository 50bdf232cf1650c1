/*
 * Reports a container whose securityContext sets procMount to Unmasked. validate reads that one
 * field of the container it is given and returns at most one error, keeping no state between
 * calls.
 */
#include "core/command/impl/lint/builtin/UnsafeProcMount.hpp"

#include "core/command/impl/lint/builtin/JsonMembers.hpp"

namespace kelpforge::core::command::impl::lint::builtin {

UnsafeProcMount::UnsafeProcMount() = default;

std::string UnsafeProcMount::description() const {
    return "Alert on deployments with unsafe /proc mount (procMount=Unmasked) that will bypass the "
           "default masking behavior of the container runtime";
}

std::string UnsafeProcMount::remediation() const {
    return "Ensure container does not unsafely exposes parts of /proc by setting "
           "procMount=Default. \n"
           "Unmasked ProcMount bypasses the default masking behavior of the container runtime.\n"
           "See https://kubernetes.io/docs/concepts/security/pod-security-standards/ for more "
           "details.";
}

std::vector<LintError> UnsafeProcMount::validate(const json::Json& container,
                                                 const LintableDescriptor& descriptor) {
    (void)descriptor;
    const json::Json* securityContext = JsonMembers::object(container, "securityContext");
    // The securityContext pointer is tested first because it is dereferenced in the second half of
    // the condition. The comparison is exact and case-sensitive: "Unmasked" is reported, while
    // "Default" and "unmasked" are not.
    if (securityContext && JsonMembers::text(*securityContext, "procMount") == "Unmasked") {
        return {LintError(LintError::LintLevel::ERROR, "procMount=Unmasked is used")};
    }
    return {};
}

} // namespace kelpforge::core::command::impl::lint::builtin
