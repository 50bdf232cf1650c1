#pragma once

#include <string>
#include <string_view>

namespace kelpforge::core::command::impl {

// Turns any text into a label value the cluster accepts: what is not an ASCII letter, digit,
// "_", "-" or "." becomes "_"; the value begins and ends with a letter or digit and holds at
// most 63 characters. Stateless.
class LabelSanitizerService {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.command.impl.LabelSanitizerService";

    static constexpr size_t kMaxLength = 63;

    // Every run of refused characters gives one "_", then each "__" becomes "_" in one
    // left-to-right pass (so "x___y" keeps two). Then "_", "-" and "." are dropped at both ends;
    // a longer value is cut and ends with "-" and a hash of the whole given text, so that two
    // long names sharing their beginning keep distinct labels and a name always gives the
    // same one.
    std::string sanitize(std::string_view value) const;
};

} // namespace kelpforge::core::command::impl
