/*
 * Reports one error for each Deployment container that has no readinessProbe object.
 */
#include "core/command/impl/lint/builtin/ReadinessProbeImage.hpp"

#include "core/command/impl/lint/builtin/JsonMembers.hpp"

namespace kelpforge::core::command::impl::lint::builtin {

// Both the kind and the pointers are narrowed to Deployment; the two arguments must agree on the
// kinds they cover.
ReadinessProbeImage::ReadinessProbeImage() : Rule(deploymentOnly(), deploymentPodSpecTable()) {}

std::string ReadinessProbeImage::description() const {
    return "Ensures a readinessProbe probe is defined.";
}

std::string ReadinessProbeImage::remediation() const {
    return "Any container (from containers array) should have a readinessProbe probe.";
}

std::vector<LintError> ReadinessProbeImage::validate(const json::Json& container,
                                                     const LintableDescriptor& descriptor) {
    (void)descriptor;
    // Absence is the finding here, and the settings inside a probe are not examined.
    if (!JsonMembers::object(container, "readinessProbe")) {
        return {LintError(LintError::LintLevel::ERROR, "No readinessProbe probe")};
    }
    return {};
}

} // namespace kelpforge::core::command::impl::lint::builtin
