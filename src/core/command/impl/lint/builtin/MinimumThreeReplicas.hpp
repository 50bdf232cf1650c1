/*
 * Declares a stateless rule on the replica count of deployment-like objects, pairing its names and
 * texts with a check of one value.
 */
#pragma once

#include "core/command/impl/lint/builtin/CheckValue.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "minimum-three-replicas": A deployment runs at least three replicas.
class MinimumThreeReplicas : public Rule<MinimumThreeReplicas, CheckValue> {
public:
    static constexpr std::string_view kName = "minimum-three-replicas";
    static constexpr std::string_view kTypeName = "MinimumThreeReplicas";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.MinimumThreeReplicas";

    MinimumThreeReplicas();

    std::string description() const override;
    std::string remediation() const override;

protected:
    // Needs only the value: both kinds keep their count at the same path, so the descriptor's kind
    // makes no difference to the verdict.
    std::vector<LintError> doValidate(const LintableDescriptor& descriptor,
                                      const json::Json& value) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
