/*
 * Declares a stateless rule on an autoscaler's lower replica bound, with its identifying names,
 * its texts and the hook that judges one value.
 */
#pragma once

#include "core/command/impl/lint/builtin/CheckValue.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "hpa-minimum-three-replicas": A HorizontalPodAutoscaler keeps at least three replicas.
class HPAMinimumThreeReplicas : public Rule<HPAMinimumThreeReplicas, CheckValue> {
public:
    static constexpr std::string_view kName = "hpa-minimum-three-replicas";
    static constexpr std::string_view kTypeName = "HPAMinimumThreeReplicas";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.HPAMinimumThreeReplicas";

    HPAMinimumThreeReplicas();

    std::string description() const override;
    std::string remediation() const override;

protected:
    // Returns one warning or an empty list; the verdict depends on the value alone, so the same
    // number gets the same answer for any descriptor.
    std::vector<LintError> doValidate(const LintableDescriptor& descriptor,
                                      const json::Json& value) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
