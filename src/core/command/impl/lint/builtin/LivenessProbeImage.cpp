/*
 * Reports an error for a Deployment container that has no livenessProbe member. The constructor
 * limits the rule to Deployments and their pod specs, and validate() looks at one container.
 */
#include "core/command/impl/lint/builtin/LivenessProbeImage.hpp"

#include "core/command/impl/lint/builtin/JsonMembers.hpp"

namespace kelpforge::core::command::impl::lint::builtin {

LivenessProbeImage::LivenessProbeImage() : Rule(deploymentOnly(), deploymentPodSpecTable()) {}

std::string LivenessProbeImage::description() const {
    return "Ensures a liveness probe is defined.";
}

std::string LivenessProbeImage::remediation() const {
    return "Any container (from containers array) should have a liveness probe.";
}

std::vector<LintError> LivenessProbeImage::validate(const json::Json& container,
                                                    const LintableDescriptor& descriptor) {
    (void)descriptor;
    // Only presence as an object counts, so an empty object passes. A livenessProbe of null or
    // another type raises a MemberTypeError instead of this finding.
    if (!JsonMembers::object(container, "livenessProbe")) {
        return {LintError(LintError::LintLevel::ERROR, "No liveness probe")};
    }
    return {};
}

} // namespace kelpforge::core::command::impl::lint::builtin
