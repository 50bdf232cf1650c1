/*
 * Reports one error for a container whose securityContext switches readOnlyRootFilesystem off.
 * validate judges a single container object and keeps no state between calls.
 */
#include "core/command/impl/lint/builtin/NoReadOnlyRootFS.hpp"

#include "core/command/impl/lint/builtin/JsonMembers.hpp"

namespace kelpforge::core::command::impl::lint::builtin {

NoReadOnlyRootFS::NoReadOnlyRootFS() = default;

std::string NoReadOnlyRootFS::description() const {
    return "Indicates when containers are running without a read-only root filesystem.";
}

std::string NoReadOnlyRootFS::remediation() const {
    return "Set readOnlyRootFilesystem to true in the container securityContext.";
}

std::vector<LintError> NoReadOnlyRootFS::validate(const json::Json& container,
                                                  const LintableDescriptor& descriptor) {
    (void)descriptor;
    const json::Json* securityContext = JsonMembers::object(container, "securityContext");
    // The fallback of true lets an absent setting pass, so only an explicit false is reported. A
    // container with no securityContext passes as well.
    if (securityContext && !JsonMembers::flag(*securityContext, "readOnlyRootFilesystem", true)) {
        return {LintError(LintError::LintLevel::ERROR, "'readOnlyRootFilesystem' set to true")};
    }
    return {};
}

} // namespace kelpforge::core::command::impl::lint::builtin
