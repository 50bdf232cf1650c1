/*
 * Reports containers whose securityContext adds NET_RAW. The base class takes the pod spec apart
 * and calls validate() for each container, so the code here sees one container at a time and needs
 * no knowledge of kinds or pointers.
 */
#include "core/command/impl/lint/builtin/DropNetRawCapability.hpp"

#include "core/command/impl/lint/builtin/JsonMembers.hpp"

namespace kelpforge::core::command::impl::lint::builtin {

DropNetRawCapability::DropNetRawCapability() = default;

std::string DropNetRawCapability::description() const {
    return "Indicates when containers do not drop NET_RAW capability";
}

std::string DropNetRawCapability::remediation() const {
    return "`NET_RAW` makes it so that an application within the container is able to craft raw "
           "packets, use raw sockets, and bind to any address. Remove this capability in the "
           "containers under containers security contexts.";
}

std::vector<LintError> DropNetRawCapability::validate(const json::Json& container,
                                                      const LintableDescriptor& descriptor) {
    (void)descriptor;
    // Each level is looked up only if the one above was found; a container without a
    // securityContext, capabilities or an add list ends with no findings.
    const json::Json* securityContext = JsonMembers::object(container, "securityContext");
    const json::Json* capabilities =
        securityContext ? JsonMembers::object(*securityContext, "capabilities") : nullptr;
    const json::Json* added = capabilities ? JsonMembers::array(*capabilities, "add") : nullptr;
    std::vector<LintError> out;
    if (added) {
        for (const auto& entry : *added) {
            // The match is exact, and each matching entry gives its own finding: a list naming
            // NET_RAW twice yields two. The drop list is not read.
            if (entry.is_string() && entry.get<std::string>() == "NET_RAW") {
                out.emplace_back(LintError::LintLevel::ERROR, "'NET_RAW' capabilities usage");
            }
        }
    }
    return out;
}

} // namespace kelpforge::core::command::impl::lint::builtin
