#pragma once

#include "core/command/impl/lint/builtin/CheckResources.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "cpu-requests": every regular container sets resources.requests.cpu.
class CheckCpuRequests : public CheckResources {
public:
    static constexpr std::string_view kName = "cpu-requests";
    static constexpr std::string_view kTypeName = "CheckCpuRequests";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.CheckCpuRequests";

    CheckCpuRequests() : CheckResources("cpu", "requests") {}

protected:
    std::string_view className() const override { return kClassName; }
};

} // namespace kelpforge::core::command::impl::lint::builtin
