/*
 * Warns when a Deployment with at least two replicas has no podAntiAffinity. The constructor joins
 * a pointer to that setting with a condition on the replica count, and doValidate only has to tell
 * whether the setting is null.
 */
#include "core/command/impl/lint/builtin/SetAntiAffinity.hpp"

#include "core/command/impl/lint/builtin/JsonMembers.hpp"

namespace kelpforge::core::command::impl::lint::builtin {
namespace {

// The tables are made once, shared by every instance.

const CheckValue::SharedPointers& antiAffinityPointers() {
    // The table covers the same kind that the constructor passes to Rule.
    static const auto pointers = CheckValue::table(*CheckByKind::deploymentOnly(),
                                                   "/spec/template/spec/affinity/podAntiAffinity");
    return pointers;
}

// Anti-affinity only matters once a Deployment runs several replicas.
const CheckValue::SharedConditions& severalReplicas() {
    static const CheckValue::SharedConditions conditions = [] {
        auto out = std::make_shared<std::map<std::string, CheckValue::Condition>>();
        out->emplace("Deployment",
                     CheckValue::Condition("/spec/replicas", [](const json::Json* value) {
                         // A missing or non-numeric replica count leaves the optional empty and
                         // the condition false. Counts of 0 and 1 also fail it, while 2 is the
                         // first to meet it.
                         auto replicas = value ? JsonMembers::numberOf(*value) : std::nullopt;
                         return replicas && *replicas >= 2;
                     }));
        return out;
    }();
    return conditions;
}

} // namespace

// The final argument is false, where rules that look inside a value pass true; doValidate relies
// on being handed a null value.
SetAntiAffinity::SetAntiAffinity()
    : Rule(deploymentOnly(), antiAffinityPointers(), severalReplicas(), false) {}

std::string SetAntiAffinity::description() const {
    return "When replicas > 1 setting an anti-affinity enables to distribute the load accross "
           "machines setting 'topologyKey: \"kubernetes.io/hostname\"', see "
           "https://kubernetes.io/docs/concepts/scheduling-eviction/assign-pod-node/"
           "#inter-pod-affinity-and-anti-affinity.";
}

std::string SetAntiAffinity::remediation() const {
    return "Add podAntiAffinity in your deployment descriptor.";
}

std::vector<LintError> SetAntiAffinity::doValidate(const LintableDescriptor& descriptor,
                                                   const json::Json& value) {
    (void)descriptor;
    // Any non-null setting is accepted without looking at its terms.
    if (value.is_null()) {
        return {LintError(LintError::LintLevel::WARNING, "Missing pod anti affinity.")};
    }
    return {};
}

} // namespace kelpforge::core::command::impl::lint::builtin
