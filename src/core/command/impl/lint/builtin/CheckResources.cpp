/*
 * Checks that a container declares one resource setting, and builds the rule's texts from the same
 * two words. validate() walks from resources to the type and then to the resource, and stops at
 * the first level that is absent, so a container gets at most one error.
 */
#include "core/command/impl/lint/builtin/CheckResources.hpp"

#include "core/command/impl/lint/builtin/JsonMembers.hpp"

namespace kelpforge::core::command::impl::lint::builtin {

std::string CheckResources::description() const {
    return "Ensures resources." + type_ + "." + resource_ + " is set.";
}

std::string CheckResources::name() const {
    // For "cpu" and "limits" this gives "cpu-limits", the same text as kName in CheckCpuLimits.
    return resource_ + "-" + type_;
}

std::string CheckResources::remediation() const {
    return "Set resources." + type_ + "." + resource_ + ".";
}

std::vector<LintError> CheckResources::validate(const json::Json& container,
                                                const LintableDescriptor& descriptor) {
    (void)descriptor;
    const json::Json* resources = JsonMembers::object(container, "resources");
    if (!resources) {
        return {LintError(LintError::LintLevel::ERROR, "No resources element in container so no " +
                                                           resource_ + " " + type_ + ".")};
    }
    const json::Json* typed = JsonMembers::object(*resources, type_);
    if (!typed) {
        return {LintError(LintError::LintLevel::ERROR,
                          "No " + type_ + " element in container resources")};
    }
    if (!JsonMembers::has(*typed, resource_)) {
        return {LintError(LintError::LintLevel::ERROR,
                          "No " + resource_ + " resource in container " + type_ + " resources")};
    }
    // Presence is already settled here. A value that yields a number must be at least 1, so 0 is
    // reported; one that yields no number passes.
    auto number = JsonMembers::number(*typed, resource_);
    if (number && *number < 1) {
        return {LintError(LintError::LintLevel::ERROR, "Zero set as " + resource_ +
                                                           " resource in container " + type_ +
                                                           " resources")};
    }
    return {};
}

} // namespace kelpforge::core::command::impl::lint::builtin
