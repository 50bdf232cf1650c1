/*
 * Binds the general CheckResources rule to the memory limit; the checking and the texts come from
 * that base.
 */
#pragma once

#include "core/command/impl/lint/builtin/CheckResources.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "memory-limits": every regular container sets resources.limits.memory.
class CheckMemoryLimits : public Rule<CheckMemoryLimits, CheckResources> {
public:
    static constexpr std::string_view kName = "memory-limits";
    static constexpr std::string_view kTypeName = "CheckMemoryLimits";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.CheckMemoryLimits";

    // The resource comes first, then the type; swapped, the check would look for
    // resources.memory.limits.
    CheckMemoryLimits() : Rule("memory", "limits") {}
};

} // namespace kelpforge::core::command::impl::lint::builtin
