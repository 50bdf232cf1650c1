#pragma once

#include <string>
#include <string_view>

namespace kelpforge::core::command::impl {

// Turns any text into one the cluster accepts as a label value: what is not an ASCII letter,
// digit, "_", "-" or "." becomes "_". Stateless.
class LabelSanitizerService {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.command.impl.LabelSanitizerService";

    // Every run of refused characters gives one "_", then each "__" becomes "_" in one
    // left-to-right pass (so "x___y" keeps two).
    std::string sanitize(std::string_view value) const;
};

} // namespace kelpforge::core::command::impl
