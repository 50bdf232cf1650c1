/*
 * Declares the container-level lint rule against running as root, with the constants that identify
 * it to Rule.
 */
#pragma once

#include "core/command/impl/lint/builtin/ContainerValueValidator.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "run-as-non-root": No container's security context lets it run as root.
class RunAsNonRoot : public Rule<RunAsNonRoot, ContainerValueValidator> {
public:
    static constexpr std::string_view kName = "run-as-non-root";
    static constexpr std::string_view kTypeName = "RunAsNonRoot";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.RunAsNonRoot";

    RunAsNonRoot();

    std::string description() const override;
    std::string remediation() const override;

    using ContainerValueValidator::validate;

protected:
    // Init containers are checked as well as regular ones.
    bool supportsInitContainers() const override { return true; }
    // May return more than one error for a single container, since the user id and the flag are
    // judged separately.
    std::vector<LintError> validate(const json::Json& container,
                                    const LintableDescriptor& descriptor) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
