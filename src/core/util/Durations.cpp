/*
 * Reads a duration text in one pass from left to right: an optional sign, the letter P, then
 * numbers each followed by a unit, with T marking the move from days to time units. Each number is
 * added to a running total in milliseconds, while what lies below a millisecond is kept apart for
 * the final rounding. Anything malformed, out of order or too large ends the pass with no result.
 */
#include "core/util/Durations.hpp"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

namespace kelpforge::core::util {
namespace {

char upperAt(std::string_view text, size_t at) {
    // The NUL past the end lets callers compare a letter without a bounds check of their own.
    return at < text.size() ? static_cast<char>(std::toupper(static_cast<unsigned char>(text[at])))
                            : '\0';
}

size_t digitsFrom(std::string_view text, size_t at) {
    size_t end = at;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
        ++end;
    }
    return end;
}

int64_t unitMillis(char unit) {
    switch (unit) {
    case 'D':
        return 86400000;
    case 'H':
        return 3600000;
    case 'M':
        return 60000;
    // Seconds; the caller uses the result only for units it finds in its order list.
    default:
        return 1000;
    }
}

} // namespace

std::optional<std::chrono::milliseconds> Durations::parseIso8601(std::string_view text) {
    size_t i = 0;
    int64_t sign = 1;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        sign = text[i] == '-' ? -1 : 1;
        ++i;
    }
    if (upperAt(text, i) != 'P') {
        return std::nullopt;
    }
    ++i;
    int64_t total = 0;     // milliseconds
    int64_t remainder = 0; // nanoseconds below the millisecond, signed like their number
    bool any = false;
    bool inTime = false;
    bool timeHasPart = false;
    char lastUnit = '\0';
    constexpr const char* kOrder = "DHMS";
    while (i < text.size()) {
        if (upperAt(text, i) == 'T') {
            if (inTime) {
                return std::nullopt;
            }
            inTime = true;
            ++i;
            continue;
        }
        int64_t numberSign = 1;
        if (text[i] == '-' || text[i] == '+') {
            numberSign = text[i] == '-' ? -1 : 1;
            ++i;
        }
        size_t start = i;
        i = digitsFrom(text, i);
        // At least one digit is needed, and 18 digits always fit in 64 bits, so the conversion
        // below can't overflow.
        if (i == start || i - start > 18) {
            return std::nullopt;
        }
        int64_t whole = 0;
        std::from_chars(text.data() + start, text.data() + i, whole);
        int64_t fractionNanos = 0;
        bool hasFraction = false;
        if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
            hasFraction = true;
            size_t digitsStart = ++i;
            i = digitsFrom(text, i);
            std::string digits(text.substr(digitsStart, i - digitsStart));
            if (digits.size() > 9) {
                return std::nullopt;
            }
            // Padded on the right to read as nanoseconds: ".5" becomes 500000000.
            digits.resize(9, '0');
            std::from_chars(digits.data(), digits.data() + digits.size(), fractionNanos);
        }
        char unit = upperAt(text, i);
        // Must come before the search below, as strchr would find a NUL at the end of the list.
        if (unit == '\0') {
            return std::nullopt;
        }
        ++i;
        const char* at = std::strchr(kOrder, unit);
        bool timeUnit = unit == 'H' || unit == 'M' || unit == 'S';
        // Units must stand on their own side of T, so P1M is refused, and strictly follow the
        // order D, H, M, S, so none can repeat.
        if (at == nullptr || timeUnit != inTime || (hasFraction && unit != 'S') ||
            (lastUnit != '\0' && at <= std::strchr(kOrder, lastUnit))) {
            return std::nullopt;
        }
        lastUnit = unit;
        int64_t part = 0;
        // PT1.5S gives 1 * 1000, plus 500000000 / 1000000 = 500, so 1500. Each step is checked,
        // and an overflow gives no result.
        if (__builtin_mul_overflow(whole, unitMillis(unit), &part) ||
            __builtin_add_overflow(part, fractionNanos / 1000000, &part) ||
            __builtin_add_overflow(total, numberSign * part, &total)) {
            return std::nullopt;
        }
        remainder += numberSign * (fractionNanos % 1000000);
        any = true;
        timeHasPart = timeHasPart || timeUnit;
    }
    // Refuses "P" with no number, and a T with no time unit after it, as in "P1DT".
    if (!any || (inTime && !timeHasPart)) {
        return std::nullopt;
    }
    int64_t millis = sign * total;
    // PT0.0004S leaves total 0 and remainder 400000, so it becomes 1; -PT0.0004S stays 0. With a
    // nonzero total the remainder is dropped.
    if (millis == 0 && sign * remainder > 0) {
        millis = 1; // the transport counts in milliseconds; a positive value stays positive
    }
    return std::chrono::milliseconds(millis);
}

} // namespace kelpforge::core::util
