#pragma once

#include "core/command/impl/lint/builtin/CheckValue.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "host-pid": The pod does not share the host's process namespace.
class HostPID : public CheckValue {
public:
    static constexpr std::string_view kName = "host-pid";
    static constexpr std::string_view kTypeName = "HostPID";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.HostPID";

    HostPID();

    std::string description() const override;
    std::string name() const override { return std::string(kName); }
    std::string remediation() const override;

protected:
    std::string_view className() const override { return kClassName; }
    std::vector<LintError> doValidate(const LintableDescriptor& descriptor,
                                      const json::Json& value) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
