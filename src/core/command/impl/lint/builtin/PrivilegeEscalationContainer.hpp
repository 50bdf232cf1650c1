#pragma once

#include "core/command/impl/lint/builtin/CheckValue.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "privilege-escalation-container": No container of the workload allows privilege escalation.
class PrivilegeEscalationContainer : public CheckValue {
public:
    static constexpr std::string_view kName = "privilege-escalation-container";
    static constexpr std::string_view kTypeName = "PrivilegeEscalationContainer";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.PrivilegeEscalationContainer";

    PrivilegeEscalationContainer();

    std::string description() const override;
    std::string name() const override { return std::string(kName); }
    std::string remediation() const override;

protected:
    std::string_view className() const override { return kClassName; }
    std::vector<LintError> doValidate(const LintableDescriptor& descriptor,
                                      const json::Json& value) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
