/*
 * Declares the container-level lint rule for kernel parameters, with the constants from which Rule
 * makes its name().
 */
#pragma once

#include "core/command/impl/lint/builtin/ContainerValueValidator.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "unsafe-sysctls": No container sets an unsafe kernel parameter.
class UnsafeSysctls : public Rule<UnsafeSysctls, ContainerValueValidator> {
public:
    static constexpr std::string_view kName = "unsafe-sysctls";
    static constexpr std::string_view kTypeName = "UnsafeSysctls";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.UnsafeSysctls";

    UnsafeSysctls();

    std::string description() const override;
    std::string remediation() const override;

    using ContainerValueValidator::validate;

protected:
    // Init containers are checked along with regular ones.
    bool supportsInitContainers() const override { return true; }
    // Can return several errors for one container, one for each listed parameter; the
    // using-declaration above keeps the base's overloads callable.
    std::vector<LintError> validate(const json::Json& container,
                                    const LintableDescriptor& descriptor) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
