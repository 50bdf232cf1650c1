#pragma once

#include "core/command/impl/lint/builtin/CheckValue.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "missing-anti-affinity": A deployment of several replicas sets a pod anti-affinity.
class SetAntiAffinity : public CheckValue {
public:
    static constexpr std::string_view kName = "missing-anti-affinity";
    static constexpr std::string_view kTypeName = "SetAntiAffinity";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.SetAntiAffinity";

    SetAntiAffinity();

    std::string description() const override;
    std::string name() const override { return std::string(kName); }
    std::string remediation() const override;

protected:
    std::string_view className() const override { return kClassName; }
    std::vector<LintError> doValidate(const LintableDescriptor& descriptor,
                                      const json::Json& value) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
