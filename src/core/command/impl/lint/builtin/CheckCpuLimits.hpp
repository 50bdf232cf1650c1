#pragma once

#include "core/command/impl/lint/builtin/CheckResources.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "cpu-limits": every regular container sets resources.limits.cpu.
class CheckCpuLimits : public CheckResources {
public:
    static constexpr std::string_view kName = "cpu-limits";
    static constexpr std::string_view kTypeName = "CheckCpuLimits";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.CheckCpuLimits";

    CheckCpuLimits() : CheckResources("cpu", "limits") {}

protected:
    std::string_view className() const override { return kClassName; }
};

} // namespace kelpforge::core::command::impl::lint::builtin
