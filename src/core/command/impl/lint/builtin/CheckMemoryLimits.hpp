#pragma once

#include "core/command/impl/lint/builtin/CheckResources.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "memory-limits": every regular container sets resources.limits.memory.
class CheckMemoryLimits : public CheckResources {
public:
    static constexpr std::string_view kName = "memory-limits";
    static constexpr std::string_view kTypeName = "CheckMemoryLimits";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.CheckMemoryLimits";

    CheckMemoryLimits() : CheckResources("memory", "limits") {}

protected:
    std::string_view className() const override { return kClassName; }
};

} // namespace kelpforge::core::command::impl::lint::builtin
