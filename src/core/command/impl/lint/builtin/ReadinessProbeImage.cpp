#include "core/command/impl/lint/builtin/ReadinessProbeImage.hpp"

#include "core/command/impl/lint/builtin/JsonMembers.hpp"

namespace kelpforge::core::command::impl::lint::builtin {
namespace {

// Made once, shared by every instance.
const CheckByKind::Kinds& deploymentKinds() {
    static const auto kinds =
        std::make_shared<const std::set<std::string>>(std::set<std::string>{"Deployment"});
    return kinds;
}

const CheckValue::SharedPointers& deploymentPodSpec() {
    static const auto pointers = ContainerValueValidator::podSpecTable(*deploymentKinds());
    return pointers;
}

} // namespace

ReadinessProbeImage::ReadinessProbeImage()
    : ContainerValueValidator(deploymentKinds(), deploymentPodSpec()) {}

std::string ReadinessProbeImage::description() const {
    return "Ensures a readinessProbe probe is defined.";
}

std::string ReadinessProbeImage::remediation() const {
    return "Any container (from containers array) should have a readinessProbe probe.";
}

std::vector<LintError> ReadinessProbeImage::validate(const json::Json& container,
                                                     const LintableDescriptor& descriptor) {
    (void)descriptor;
    if (!JsonMembers::object(container, "readinessProbe")) {
        return {LintError(LintError::LintLevel::ERROR, "No readinessProbe probe")};
    }
    return {};
}

} // namespace kelpforge::core::command::impl::lint::builtin
