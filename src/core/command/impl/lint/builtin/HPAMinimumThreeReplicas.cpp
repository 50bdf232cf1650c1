/*
 * Warns when the number at /spec/minReplicas of a HorizontalPodAutoscaler is below three. The
 * constructor hands the kind and its pointer table to the base, and doValidate() judges one value
 * at a time without keeping state.
 */
#include "core/command/impl/lint/builtin/HPAMinimumThreeReplicas.hpp"

#include "core/command/impl/lint/builtin/JsonMembers.hpp"

namespace kelpforge::core::command::impl::lint::builtin {
namespace {

// Made once, shared by every instance.
const CheckByKind::Kinds& autoscalerKinds() {
    static const CheckByKind::Kinds kinds = CheckByKind::kindsOf({"HorizontalPodAutoscaler"});
    return kinds;
}

const CheckValue::SharedPointers& minReplicasPointers() {
    // Building the table calls autoscalerKinds() itself, so the order in which the constructor's
    // arguments are evaluated does not matter.
    static const auto pointers = CheckValue::table(*autoscalerKinds(), "/spec/minReplicas");
    return pointers;
}

} // namespace

HPAMinimumThreeReplicas::HPAMinimumThreeReplicas()
    : Rule(autoscalerKinds(), minReplicasPointers(), nullptr, false) {}

std::string HPAMinimumThreeReplicas::description() const {
    return "Indicates when a HorizontalPodAutoscaler specifies less than three minReplicas";
}

std::string HPAMinimumThreeReplicas::remediation() const {
    return "Increase the number of replicas in the HorizontalPodAutoscaler to at least three to "
           "increase fault tolerance.";
}

std::vector<LintError> HPAMinimumThreeReplicas::doValidate(const LintableDescriptor& descriptor,
                                                           const json::Json& value) {
    (void)descriptor;
    // The fraction is dropped before comparing: 2.9 becomes 2 and warns, 3.7 becomes 3 and passes.
    // A value that is not a number yields nothing and passes.
    auto replicas = JsonMembers::numberOf(value);
    if (replicas && *replicas < 3) {
        return {LintError(LintError::LintLevel::WARNING,
                          "HorizontalPodAutoscaler minimum replicas too low (should be >= 3)")};
    }
    return {};
}

} // namespace kelpforge::core::command::impl::lint::builtin
