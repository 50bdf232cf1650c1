/*
 * Binds the general CheckResources rule to the cpu request; the checking and the texts come from
 * that base.
 */
#pragma once

#include "core/command/impl/lint/builtin/CheckResources.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "cpu-requests": every regular container sets resources.requests.cpu.
class CheckCpuRequests : public Rule<CheckCpuRequests, CheckResources> {
public:
    static constexpr std::string_view kName = "cpu-requests";
    static constexpr std::string_view kTypeName = "CheckCpuRequests";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.CheckCpuRequests";

    // The resource comes first, then the type; swapped, the check would look for
    // resources.cpu.requests.
    CheckCpuRequests() : Rule("cpu", "requests") {}
};

} // namespace kelpforge::core::command::impl::lint::builtin
