/*
 * Declares a stateless container rule about liveness probes, built on the container validator, so
 * it judges a container where the value rules judge a single field.
 */
#pragma once

#include "core/command/impl/lint/builtin/ContainerValueValidator.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "no-liveness-probe": Every regular container of a Deployment has a liveness probe.
class LivenessProbeImage : public Rule<LivenessProbeImage, ContainerValueValidator> {
public:
    static constexpr std::string_view kName = "no-liveness-probe";
    static constexpr std::string_view kTypeName = "LivenessProbeImage";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.LivenessProbeImage";

    LivenessProbeImage();

    std::string description() const override;
    std::string remediation() const override;

    using ContainerValueValidator::validate;

protected:
    // Declaring this overload hides the base's other functions named validate; the
    // using-declaration above keeps them callable on this class.
    std::vector<LintError> validate(const json::Json& container,
                                    const LintableDescriptor& descriptor) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
