/*
 * Warns when the number at /spec/replicas of a Deployment or DeploymentConfig is below three.
 * Kinds and pointer table go to the base at construction, and doValidate() compares the value.
 */
#include "core/command/impl/lint/builtin/MinimumThreeReplicas.hpp"

#include "core/command/impl/lint/builtin/JsonMembers.hpp"

namespace kelpforge::core::command::impl::lint::builtin {
namespace {

// Made once, shared by every instance.

const CheckValue::SharedPointers& replicasPointers() {
    // The table is built from the same kinds the constructor passes on; changing one without the
    // other would leave them out of step.
    static const auto pointers =
        CheckValue::table(*CheckByKind::deploymentAndDeploymentConfig(), "/spec/replicas");
    return pointers;
}

} // namespace

MinimumThreeReplicas::MinimumThreeReplicas()
    : Rule(deploymentAndDeploymentConfig(), replicasPointers(), nullptr, false) {}

std::string MinimumThreeReplicas::description() const {
    return "Indicates when a deployment uses less than three replicas";
}

std::string MinimumThreeReplicas::remediation() const {
    return "Increase the number of replicas in the deployment to at least three to increase the "
           "fault tolerance of the deployment.";
}

std::vector<LintError> MinimumThreeReplicas::doValidate(const LintableDescriptor& descriptor,
                                                        const json::Json& value) {
    (void)descriptor;
    auto replicas = JsonMembers::numberOf(value);
    // Zero and negative counts warn as well. The fraction is already gone, so 2.5 compares as 2,
    // and a value that is not a number passes.
    if (replicas && *replicas < 3) {
        return {LintError(LintError::LintLevel::WARNING,
                          "DeploymentLike minimum replicas too low (should be >= 3)")};
    }
    return {};
}

} // namespace kelpforge::core::command::impl::lint::builtin
