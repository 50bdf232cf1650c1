#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace kelpforge::core::util {

// ISO-8601 durations of days, hours, minutes and seconds: PT30S, PT2M, PT1.5S, P1DT2H, -PT5S. A
// sign may stand before the whole and before each number, letters in either case, the fraction
// (at most nine digits, "." or ",") only on seconds. The one reader of durations in settings.
struct Durations {
    // The duration in milliseconds; nothing when the text is not such a duration or does not fit
    // in 64-bit milliseconds. A positive duration shorter than a millisecond counts as one, so a
    // positive value never becomes zero.
    static std::optional<std::chrono::milliseconds> parseIso8601(std::string_view text);
};

} // namespace kelpforge::core::util
