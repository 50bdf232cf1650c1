#pragma once

#include "core/command/impl/lint/builtin/CheckResources.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "memory-requests": every regular container sets resources.requests.memory.
class CheckMemoryRequests : public CheckResources {
public:
    static constexpr std::string_view kName = "memory-requests";
    static constexpr std::string_view kTypeName = "CheckMemoryRequests";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.CheckMemoryRequests";

    CheckMemoryRequests() : CheckResources("memory", "requests") {}

protected:
    std::string_view className() const override { return kClassName; }
};

} // namespace kelpforge::core::command::impl::lint::builtin
