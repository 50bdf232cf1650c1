/*
 * Declares the lint rule that requires a readiness probe, built on the per-container validator but
 * limited to Deployments by its constructor.
 */
#pragma once

#include "core/command/impl/lint/builtin/ContainerValueValidator.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "no-readiness-probe": Every regular container of a Deployment has a readiness probe.
class ReadinessProbeImage : public Rule<ReadinessProbeImage, ContainerValueValidator> {
public:
    // The identifier differs from the class name, so a search for one does not find the other.
    static constexpr std::string_view kName = "no-readiness-probe";
    static constexpr std::string_view kTypeName = "ReadinessProbeImage";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.ReadinessProbeImage";

    ReadinessProbeImage();

    std::string description() const override;
    std::string remediation() const override;

    using ContainerValueValidator::validate;

protected:
    // supportsInitContainers is not overridden in this class, so the base's answer applies.
    std::vector<LintError> validate(const json::Json& container,
                                    const LintableDescriptor& descriptor) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
