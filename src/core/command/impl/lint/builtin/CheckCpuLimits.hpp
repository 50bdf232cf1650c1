/*
 * Binds the general CheckResources rule to the cpu limit; the checking and the texts come from
 * that base.
 */
#pragma once

#include "core/command/impl/lint/builtin/CheckResources.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "cpu-limits": every regular container sets resources.limits.cpu.
class CheckCpuLimits : public Rule<CheckCpuLimits, CheckResources> {
public:
    static constexpr std::string_view kName = "cpu-limits";
    static constexpr std::string_view kTypeName = "CheckCpuLimits";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.CheckCpuLimits";

    // The resource comes first, then the type; swapped, the check would look for
    // resources.cpu.limits.
    CheckCpuLimits() : Rule("cpu", "limits") {}
};

} // namespace kelpforge::core::command::impl::lint::builtin
