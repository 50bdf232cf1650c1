/*
 * Declares the lint rule for low container ports, a CheckValue rule that sees all containers of a
 * deployment at once.
 */
#pragma once

#include "core/command/impl/lint/builtin/CheckValue.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "privileged-ports": No container of a deployment maps a port of the privileged range [0, 1024].
class PrivilegedPorts : public Rule<PrivilegedPorts, CheckValue> {
public:
    static constexpr std::string_view kName = "privileged-ports";
    static constexpr std::string_view kTypeName = "PrivilegedPorts";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.PrivilegedPorts";

    PrivilegedPorts();

    std::string description() const override;
    std::string remediation() const override;

protected:
    // Seeing the whole array in one call is what allows a port shared by two containers to be
    // reported once.
    std::vector<LintError> doValidate(const LintableDescriptor& descriptor,
                                      const json::Json& value) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
