#pragma once

#include "core/command/impl/lint/builtin/ContainerValueValidator.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "unsafe-sysctls": No container sets an unsafe kernel parameter.
class UnsafeSysctls : public ContainerValueValidator {
public:
    static constexpr std::string_view kName = "unsafe-sysctls";
    static constexpr std::string_view kTypeName = "UnsafeSysctls";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.UnsafeSysctls";

    UnsafeSysctls();

    std::string description() const override;
    std::string name() const override { return std::string(kName); }
    std::string remediation() const override;

    using ContainerValueValidator::validate;

protected:
    std::string_view className() const override { return kClassName; }
    bool supportsInitContainers() const override { return true; }
    std::vector<LintError> validate(const json::Json& container,
                                    const LintableDescriptor& descriptor) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
