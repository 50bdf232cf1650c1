/*
 * Declares a rule that judges containers one by one, leaving the walk over the pod spec to
 * ContainerValueValidator. It supplies only the judgement of a single container and the choice to
 * include init containers.
 */
#pragma once

#include "core/command/impl/lint/builtin/ContainerValueValidator.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "drop-net-raw-capability": No container adds the NET_RAW capability.
class DropNetRawCapability : public Rule<DropNetRawCapability, ContainerValueValidator> {
public:
    static constexpr std::string_view kName = "drop-net-raw-capability";
    static constexpr std::string_view kTypeName = "DropNetRawCapability";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.DropNetRawCapability";

    DropNetRawCapability();

    std::string description() const override;
    std::string remediation() const override;

    using ContainerValueValidator::validate;

protected:
    // The base class leaves init containers out by default; returning true has them judged after
    // the regular ones.
    bool supportsInitContainers() const override { return true; }
    std::vector<LintError> validate(const json::Json& container,
                                    const LintableDescriptor& descriptor) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
