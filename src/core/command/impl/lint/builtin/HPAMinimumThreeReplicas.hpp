#pragma once

#include "core/command/impl/lint/builtin/CheckValue.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "hpa-minimum-three-replicas": A HorizontalPodAutoscaler keeps at least three replicas.
class HPAMinimumThreeReplicas : public CheckValue {
public:
    static constexpr std::string_view kName = "hpa-minimum-three-replicas";
    static constexpr std::string_view kTypeName = "HPAMinimumThreeReplicas";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.HPAMinimumThreeReplicas";

    HPAMinimumThreeReplicas();

    std::string description() const override;
    std::string name() const override { return std::string(kName); }
    std::string remediation() const override;

protected:
    std::string_view className() const override { return kClassName; }
    std::vector<LintError> doValidate(const LintableDescriptor& descriptor,
                                      const json::Json& value) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
