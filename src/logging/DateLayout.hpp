#pragma once

#include "logging/DateTimes.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::logging {

// A date-time layout in the usual pattern letters, parsed once and applied to calendar fields:
// G era, y/u year, Q/q quarter, M/L month, d day, D day of year, E weekday, a AM/PM,
// H/k/K/h hours, m minute, s second, S fraction, n nanos, A milli of day, N nano of day,
// X/x/Z/O offsets; 'quoted text', '' for one apostrophe; [ and ] are accepted and ignored.
// Zone names and identifiers (z, v, V) are refused: instants here carry a fixed offset only.
// Names are in English.
class DateLayout {
public:
    // Throws InvalidArgumentError naming the layout and the offending letter or quote.
    explicit DateLayout(std::string_view layout);

    std::string format(const CivilTime& time) const;
    void appendTo(std::string& out, const CivilTime& time) const;

private:
    struct Field {
        char letter; // '\0' for literal text
        int count;
        std::string literal;
    };
    std::vector<Field> fields_;
};

} // namespace kelpforge::logging
