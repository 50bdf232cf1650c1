/*
 * Declares the container-level lint rule for writable root filesystems, whose identity constants
 * the Rule template turns into name().
 */
#pragma once

#include "core/command/impl/lint/builtin/ContainerValueValidator.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "no-read-only-root-fs": No container leaves its root filesystem explicitly writable.
class NoReadOnlyRootFS : public Rule<NoReadOnlyRootFS, ContainerValueValidator> {
public:
    static constexpr std::string_view kName = "no-read-only-root-fs";
    static constexpr std::string_view kTypeName = "NoReadOnlyRootFS";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.NoReadOnlyRootFS";

    NoReadOnlyRootFS();

    std::string description() const override;
    std::string remediation() const override;

    using ContainerValueValidator::validate;

protected:
    // Opts init containers in, so they are held to the same check as regular ones.
    bool supportsInitContainers() const override { return true; }
    // An override hides the base's other validate overloads by name; the using-declaration above
    // keeps them reachable.
    std::vector<LintError> validate(const json::Json& container,
                                    const LintableDescriptor& descriptor) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
