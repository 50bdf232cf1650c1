/*
 * Declares a lint rule that judges the containers array of a workload as one value, through
 * CheckValue, rather than container by container.
 */
#pragma once

#include "core/command/impl/lint/builtin/CheckValue.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "privilege-escalation-container": No container of the workload allows privilege escalation.
class PrivilegeEscalationContainer : public Rule<PrivilegeEscalationContainer, CheckValue> {
public:
    // Rule builds name() from this constant, so changing it changes the name the rule goes by.
    static constexpr std::string_view kName = "privilege-escalation-container";
    static constexpr std::string_view kTypeName = "PrivilegeEscalationContainer";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.PrivilegeEscalationContainer";

    PrivilegeEscalationContainer();

    std::string description() const override;
    std::string remediation() const override;

protected:
    std::vector<LintError> doValidate(const LintableDescriptor& descriptor,
                                      const json::Json& value) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
