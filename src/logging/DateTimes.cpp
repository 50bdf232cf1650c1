/*
 * Breaks system clock instants into calendar fields and prints them as ISO-8601 text. An instant
 * is first cut into whole seconds and a non-negative nanosecond rest, then the seconds go through
 * the chrono calendar types, which also serve local time once the zone offset has been added. The
 * three text forms start from UTC fields, share the part up to the minutes and differ in how they
 * write seconds and fraction. No state is kept between calls.
 */
#include "logging/DateTimes.hpp"

#include <ctime>

namespace kelpforge::logging {
namespace {

using namespace std::chrono;

// Floor, not truncation, keeps times before 1970 right: second -1 falls on day -1, so the second
// of the day is -1 + 86400 = 86399, which gives 23:59:59 on 1969-12-31.
CivilTime fromUtcSeconds(int64_t seconds, int64_t nanos, int32_t offset) {
    sys_days days = floor<std::chrono::days>(sys_seconds(std::chrono::seconds(seconds)));
    year_month_day date(days);
    int64_t secondOfDay =
        seconds - duration_cast<std::chrono::seconds>(days.time_since_epoch()).count();
    CivilTime t;
    t.year = static_cast<int>(date.year());
    t.month = static_cast<int>(static_cast<unsigned>(date.month()));
    t.day = static_cast<int>(static_cast<unsigned>(date.day()));
    t.hour = static_cast<int>(secondOfDay / 3600);
    t.minute = static_cast<int>(secondOfDay / 60 % 60);
    t.second = static_cast<int>(secondOfDay % 60);
    t.nanos = nanos;
    t.weekday = static_cast<int>(weekday(days).c_encoding());
    t.dayOfYear = static_cast<int>((days - sys_days(date.year() / January / 1)).count()) + 1;
    t.offsetSeconds = offset;
    return t;
}

void split(DateTimes::TimePoint instant, int64_t& seconds, int64_t& nanos) {
    auto ns = duration_cast<nanoseconds>(instant.time_since_epoch()).count();
    seconds = ns / 1000000000;
    nanos = ns % 1000000000;
    // Division truncates toward zero, so an instant before the epoch leaves a negative rest. For
    // -1 ns the pair (0, -1) becomes (-1, 999999999).
    if (nanos < 0) {
        nanos += 1000000000;
        --seconds;
    }
}

void appendDate(std::string& out, const CivilTime& t) {
    DateTimes::appendPadded(out, t.year, 4);
    out += '-';
    DateTimes::appendPadded(out, t.month, 2);
    out += '-';
    DateTimes::appendPadded(out, t.day, 2);
    out += 'T';
    DateTimes::appendPadded(out, t.hour, 2);
    out += ':';
    DateTimes::appendPadded(out, t.minute, 2);
}

} // namespace

CivilTime DateTimes::utc(TimePoint instant) {
    int64_t seconds = 0;
    int64_t nanos = 0;
    split(instant, seconds, nanos);
    return fromUtcSeconds(seconds, nanos, 0);
}

CivilTime DateTimes::local(TimePoint instant) {
    int64_t seconds = 0;
    int64_t nanos = 0;
    split(instant, seconds, nanos);
    std::time_t raw = static_cast<std::time_t>(seconds);
    std::tm fields{};
    if (::localtime_r(&raw, &fields) == nullptr) {
        return fromUtcSeconds(seconds, nanos, 0);
    }
    // The C library supplies only the offset. Adding it to the seconds lets the UTC arithmetic
    // yield local fields: with 7200, 23:30 UTC becomes 01:30 of the next day.
    int32_t offset = static_cast<int32_t>(fields.tm_gmtoff);
    return fromUtcSeconds(seconds + offset, nanos, offset);
}

void DateTimes::appendPadded(std::string& out, int64_t value, int width) {
    if (value < 0) {
        // The sign is not counted in the width, so -5 at width 4 gives -0005. A value longer than
        // the width is written whole.
        out += '-';
        value = -value;
    }
    std::string digits = std::to_string(value);
    if (static_cast<int>(digits.size()) < width) {
        out.append(static_cast<size_t>(width) - digits.size(), '0');
    }
    out += digits;
}

std::string DateTimes::isoMillis(TimePoint instant) {
    CivilTime t = utc(instant);
    std::string out;
    out.reserve(24);
    appendDate(out, t);
    out += ':';
    appendPadded(out, t.second, 2);
    out += '.';
    appendPadded(out, t.nanos / 1000000, 3);
    out += 'Z';
    return out;
}

std::string DateTimes::isoShortest(TimePoint instant) {
    CivilTime t = utc(instant);
    int64_t millis = t.nanos / 1000000;
    std::string out;
    out.reserve(24);
    appendDate(out, t);
    // Milliseconds force the seconds out too, since a fraction needs them: 07:08:00.005 keeps its
    // 00, while 07:08:00 ends after the minutes.
    if (t.second != 0 || millis != 0) {
        out += ':';
        appendPadded(out, t.second, 2);
    }
    if (millis != 0) {
        out += '.';
        appendPadded(out, millis, 3);
    }
    out += 'Z';
    return out;
}

std::string DateTimes::isoOffset(TimePoint instant) {
    CivilTime t = utc(instant);
    std::string out;
    out.reserve(30);
    appendDate(out, t);
    out += ':';
    appendPadded(out, t.second, 2);
    if (t.nanos != 0) {
        std::string fraction;
        // Padding to nine digits keeps the leading zeros of the fraction: 5000 ns gives 000005000,
        // then 000005. The loop stops because nanos is not zero here.
        appendPadded(fraction, t.nanos, 9);
        while (fraction.back() == '0') {
            fraction.pop_back();
        }
        out += '.';
        out += fraction;
    }
    out += 'Z';
    return out;
}

} // namespace kelpforge::logging
