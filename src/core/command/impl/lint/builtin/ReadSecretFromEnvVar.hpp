/*
 * Declares the container-level lint rule for secrets passed through environment variables, with
 * the constants from which Rule makes its name().
 */
#pragma once

#include "core/command/impl/lint/builtin/ContainerValueValidator.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "read-secret-from-env-var": No container reads a secret into an environment variable.
class ReadSecretFromEnvVar : public Rule<ReadSecretFromEnvVar, ContainerValueValidator> {
public:
    static constexpr std::string_view kName = "read-secret-from-env-var";
    static constexpr std::string_view kTypeName = "ReadSecretFromEnvVar";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.ReadSecretFromEnvVar";

    ReadSecretFromEnvVar();

    std::string description() const override;
    std::string remediation() const override;

    using ContainerValueValidator::validate;

protected:
    // Init containers can read secrets through env in the same way, so they are included.
    bool supportsInitContainers() const override { return true; }
    // Called with one container at a time; the using-declaration above keeps the base's overloads
    // visible beside this one.
    std::vector<LintError> validate(const json::Json& container,
                                    const LintableDescriptor& descriptor) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
