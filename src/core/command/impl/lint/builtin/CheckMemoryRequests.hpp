/*
 * Binds the general CheckResources rule to the memory request; the checking and the texts come
 * from that base.
 */
#pragma once

#include "core/command/impl/lint/builtin/CheckResources.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "memory-requests": every regular container sets resources.requests.memory.
class CheckMemoryRequests : public Rule<CheckMemoryRequests, CheckResources> {
public:
    static constexpr std::string_view kName = "memory-requests";
    static constexpr std::string_view kTypeName = "CheckMemoryRequests";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.CheckMemoryRequests";

    // The resource comes first, then the type; swapped, the check would look for
    // resources.memory.requests.
    CheckMemoryRequests() : Rule("memory", "requests") {}
};

} // namespace kelpforge::core::command::impl::lint::builtin
