/*
 * Reports a descriptor whose metadata names the default namespace. Since accept lets every
 * descriptor through, validateSync alone decides, answering with one error or an empty list.
 */
#include "core/command/impl/lint/builtin/UseNamespace.hpp"

#include "core/command/impl/lint/builtin/JsonMembers.hpp"

namespace kelpforge::core::command::impl::lint::builtin {

bool UseNamespace::accept(const LintableDescriptor& descriptor) {
    (void)descriptor;
    return true;
}

std::string UseNamespace::description() const {
    return "Indicates when a resource is deployed to the default namespace.  \n"
           "CIS Benchmark 5.7.1: Create administrative boundaries between resources using "
           "namespaces.\n"
           "CIS Benchmark 5.7.4: The default namespace should not be used.";
}

std::string UseNamespace::remediation() const {
    return "Create namespaces for objects in your deployment.";
}

std::vector<LintError> UseNamespace::validateSync(const LintableDescriptor& descriptor) {
    const json::Json* metadata = JsonMembers::object(descriptor.json(), "metadata");
    // The null test must come first because metadata is dereferenced right after it. Only the
    // exact text "default" matches, so a namespace such as "default-apps" gives no error.
    if (metadata && JsonMembers::text(*metadata, "namespace") == "default") {
        return {LintError(LintError::LintLevel::ERROR, "'default' namespace is used")};
    }
    return {};
}

} // namespace kelpforge::core::command::impl::lint::builtin
