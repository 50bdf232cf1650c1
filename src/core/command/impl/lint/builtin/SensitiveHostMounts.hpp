/*
 * Declares the lint rule for host system directories, a CheckValue rule that judges the volumes of
 * a workload rather than its containers.
 */
#pragma once

#include "core/command/impl/lint/builtin/CheckValue.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "sensitive-host-mounts": No volume exposes a system directory of the host.
class SensitiveHostMounts : public Rule<SensitiveHostMounts, CheckValue> {
public:
    static constexpr std::string_view kName = "sensitive-host-mounts";
    static constexpr std::string_view kTypeName = "SensitiveHostMounts";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.SensitiveHostMounts";

    SensitiveHostMounts();

    std::string description() const override;
    std::string remediation() const override;

protected:
    // Here value is the volumes array, and two volumes with the same listed path give two errors.
    std::vector<LintError> doValidate(const LintableDescriptor& descriptor,
                                      const json::Json& value) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
