/*
 * Declares the lint rule for missing pod anti-affinity, a CheckValue rule that applies only under
 * a condition on the replica count.
 */
#pragma once

#include "core/command/impl/lint/builtin/CheckValue.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "missing-anti-affinity": A deployment of several replicas sets a pod anti-affinity.
class SetAntiAffinity : public Rule<SetAntiAffinity, CheckValue> {
public:
    static constexpr std::string_view kName = "missing-anti-affinity";
    static constexpr std::string_view kTypeName = "SetAntiAffinity";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.SetAntiAffinity";

    SetAntiAffinity();

    std::string description() const override;
    std::string remediation() const override;

protected:
    // The finding is a null value, so the override must accept one and not assume an object.
    std::vector<LintError> doValidate(const LintableDescriptor& descriptor,
                                      const json::Json& value) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
