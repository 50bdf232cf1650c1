/*
 * Declares the container-level lint rule for an unmasked /proc, with the constants that give the
 * rule its identity.
 */
#pragma once

#include "core/command/impl/lint/builtin/ContainerValueValidator.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "unsafe-proc-mount": No container unmasks /proc.
class UnsafeProcMount : public Rule<UnsafeProcMount, ContainerValueValidator> {
public:
    static constexpr std::string_view kName = "unsafe-proc-mount";
    static constexpr std::string_view kTypeName = "UnsafeProcMount";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.UnsafeProcMount";

    UnsafeProcMount();

    std::string description() const override;
    std::string remediation() const override;

    using ContainerValueValidator::validate;

protected:
    // Extends the check to init containers, which have a securityContext of their own.
    bool supportsInitContainers() const override { return true; }
    // This override would hide the base's validate overloads were it not for the using-declaration
    // above.
    std::vector<LintError> validate(const json::Json& container,
                                    const LintableDescriptor& descriptor) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
