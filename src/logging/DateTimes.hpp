#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kelpforge::logging {

// Calendar fields of an instant, in UTC or in the process's local time zone.
struct CivilTime {
    int year = 1970;
    int month = 1; // 1..12
    int day = 1;   // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int64_t nanos = 0;         // 0..999999999
    int weekday = 4;           // 0 = Sunday
    int dayOfYear = 1;         // 1..366
    int32_t offsetSeconds = 0; // east of UTC
};

// Date and time helpers over the system clock: no time-zone library is needed beyond UTC and the
// C library's local time.
class DateTimes {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    static CivilTime utc(TimePoint instant);
    static CivilTime local(TimePoint instant);

    // 2024-05-06T07:08:09.123Z: always three fraction digits.
    static std::string isoMillis(TimePoint instant);
    // The shortest ISO-8601 form: seconds only when seconds or milliseconds are not zero,
    // milliseconds only when not zero.
    static std::string isoShortest(TimePoint instant);
    // ISO-8601 offset date-time in UTC, the fraction only when not zero, trailing zeros dropped.
    static std::string isoOffset(TimePoint instant);

    // Appends value zero-padded to width digits.
    static void appendPadded(std::string& out, int64_t value, int width);
};

} // namespace kelpforge::logging
