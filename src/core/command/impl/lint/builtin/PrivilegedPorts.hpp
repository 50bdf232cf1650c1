#pragma once

#include "core/command/impl/lint/builtin/CheckValue.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "privileged-ports": No container of a deployment maps a port of the privileged range [0, 1024].
class PrivilegedPorts : public CheckValue {
public:
    static constexpr std::string_view kName = "privileged-ports";
    static constexpr std::string_view kTypeName = "PrivilegedPorts";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.PrivilegedPorts";

    PrivilegedPorts();

    std::string description() const override;
    std::string name() const override { return std::string(kName); }
    std::string remediation() const override;

protected:
    std::string_view className() const override { return kClassName; }
    std::vector<LintError> doValidate(const LintableDescriptor& descriptor,
                                      const json::Json& value) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
