/*
 * Reports sysctls in a container's securityContext whose names begin with one of a fixed set of
 * prefixes. validate goes from the securityContext to its sysctls array and tests each name in
 * turn. Errors follow the order of the array, with at most one per entry.
 */
#include "core/command/impl/lint/builtin/UnsafeSysctls.hpp"

#include "core/command/impl/lint/builtin/JsonMembers.hpp"

#include <array>

namespace kelpforge::core::command::impl::lint::builtin {
namespace {

// Matching is by leading text, so the dots matter. "kernel.shm" also covers kernel.shmmax, while
// the dot in "net." keeps a name such as "network.x" from matching.
constexpr std::array<std::string_view, 5> kUnsafePrefixes{"kernel.msg", "kernel.sem", "kernel.shm",
                                                          "fs.mqueue.", "net."};

} // namespace

UnsafeSysctls::UnsafeSysctls() = default;

std::string UnsafeSysctls::description() const {
    return "Alert on deployments specifying unsafe sysctls that may lead to severe problems like "
           "wrong behavior of containers";
}

std::string UnsafeSysctls::remediation() const {
    return "Ensure container does not allow unsafe allocation of system resources by removing "
           "unsafe sysctls configurations.\n"
           "For more details see "
           "https://kubernetes.io/docs/tasks/administer-cluster/sysctl-cluster/\n"
           "https://docs.docker.com/engine/reference/commandline/run/"
           "#configure-namespaced-kernel-parameters-sysctls-at-runtime.";
}

std::vector<LintError> UnsafeSysctls::validate(const json::Json& container,
                                               const LintableDescriptor& descriptor) {
    (void)descriptor;
    const json::Json* securityContext = JsonMembers::object(container, "securityContext");
    const json::Json* sysctls =
        securityContext ? JsonMembers::array(*securityContext, "sysctls") : nullptr;
    std::vector<LintError> out;
    // One test covers both a missing securityContext and a missing array, since the first leaves
    // sysctls null too.
    if (!sysctls) {
        return out;
    }
    for (const auto& element : *sysctls) {
        std::string name = JsonMembers::text(JsonMembers::asObject(element, "sysctl"), "name");
        for (auto prefix : kUnsafePrefixes) {
            if (name.starts_with(prefix)) {
                out.emplace_back(LintError::LintLevel::ERROR,
                                 "Sysctls '" + name + "' is not recommended");
                // No prefix in the list begins with another, so a name can match only one and the
                // remaining comparisons are pointless.
                break;
            }
        }
    }
    return out;
}

} // namespace kelpforge::core::command::impl::lint::builtin
