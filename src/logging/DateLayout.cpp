/*
 * Compiles a date pattern into a list of fields once, then walks that list to print calendar
 * fields. Parsing gathers literal characters in a buffer and stores them as a field of their own
 * before each pattern letter, so list order is output order. Unknown letters, wrong repeat counts
 * and open quotes throw during construction, which lets formatting run without error checks of its
 * own. The repeat count kept with each letter selects its width or its style, such as number,
 * short name or full name.
 */
#include "logging/DateLayout.hpp"

#include "core/util/Errors.hpp"

#include <array>
#include <cstdlib>

namespace kelpforge::logging {
namespace {

using core::util::InvalidArgumentError;

constexpr std::array<const char*, 12> kMonths{"January",   "February", "March",    "April",
                                              "May",       "June",     "July",     "August",
                                              "September", "October",  "November", "December"};
// Indexed directly by the weekday, so day 0 is Sunday; the months above are indexed by month minus
// one.
constexpr std::array<const char*, 7> kDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                           "Thursday", "Friday", "Saturday"};

// Most letters a field may repeat; 0 marks a letter outside the language.
int maxCount(char letter) {
    // A letter added here also needs a case in appendTo, where an unhandled letter prints nothing.
    switch (letter) {
    case 'G':
    case 'M':
    case 'L':
    case 'Q':
    case 'q':
    case 'E':
    case 'X':
    case 'x':
    case 'Z':
        return 5;
    case 'y':
    case 'u':
    case 'n':
    case 'A':
    case 'N':
        return 19;
    case 'S':
        return 9;
    case 'D':
        return 3;
    case 'd':
    case 'H':
    case 'h':
    case 'K':
    case 'k':
    case 'm':
    case 's':
        return 2;
    case 'a':
        return 1;
    case 'O':
        return 4;
    default:
        return 0;
    }
}

void appendOffset(std::string& out, int32_t offset, bool colon, bool withMinutes, bool zeroAsZ) {
    if (offset == 0 && zeroAsZ) {
        out += 'Z';
        return;
    }
    out += offset < 0 ? '-' : '+';
    int32_t total = std::abs(offset);
    DateTimes::appendPadded(out, total / 3600, 2);
    int minutes = total / 60 % 60;
    // Minutes that are not zero are printed even when the pattern did not ask for them, so an
    // offset is not cut to the hour: with `withMinutes` false, 18000 seconds gives +05 but 19800
    // gives +0530. Seconds within the offset are dropped.
    if (withMinutes || minutes != 0) {
        if (colon) {
            out += ':';
        }
        DateTimes::appendPadded(out, minutes, 2);
    }
}

void appendText(std::string& out, const char* full, int count) {
    std::string name(full);
    // Four letters give the full name and five the initial; any other count gives the first three
    // characters, so "September" prints as "September", "S" or "Sep".
    if (count == 4) {
        out += name;
    } else if (count == 5) {
        out += name.substr(0, 1);
    } else {
        out += name.substr(0, 3);
    }
}

} // namespace

DateLayout::DateLayout(std::string_view layout) {
    auto refuse = [&](const std::string& what) {
        throw InvalidArgumentError("Bad date layout '" + std::string(layout) + "': " + what);
    };
    std::string literal;
    // Must run before a letter field is added and once at the end, or literal text would move
    // behind the field it precedes or be lost. An empty buffer adds no field.
    auto flush = [&] {
        if (!literal.empty()) {
            fields_.push_back({'\0', 0, literal});
            literal.clear();
        }
    };
    // As an example, yyyy-MM'T'HH becomes y with count 4, "-", M with count 2, "T" and H with
    // count 2.
    for (size_t i = 0; i < layout.size();) {
        char c = layout[i];
        if (c == '\'') {
            // A doubled apostrophe is tested before a quote is opened, otherwise it would read as
            // an empty quoted text and print nothing.
            if (i + 1 < layout.size() && layout[i + 1] == '\'') {
                literal += '\'';
                i += 2;
                continue;
            }
            size_t end = i + 1;
            std::string quoted;
            while (true) {
                if (end >= layout.size()) {
                    // This throws, so the loop never reads past the end of the layout.
                    refuse("the quote at index " + std::to_string(i) + " is never closed");
                }
                if (layout[end] == '\'') {
                    if (end + 1 < layout.size() && layout[end + 1] == '\'') {
                        quoted += '\'';
                        end += 2;
                        continue;
                    }
                    break;
                }
                quoted += layout[end++];
            }
            literal += quoted;
            i = end + 1;
            continue;
        }
        if (c == '[' || c == ']') {
            // A bracket prints nothing but still ends a run of letters: "y[y" gives two year
            // fields of count 1, not one of count 2.
            ++i;
            continue;
        }
        bool isLetter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!isLetter) {
            if (c == '{' || c == '}' || c == '#') {
                refuse(std::string("'") + c + "' is reserved; quote it as '" + c + "'");
            }
            literal += c;
            ++i;
            continue;
        }
        size_t end = i;
        while (end < layout.size() && layout[end] == c) {
            ++end;
        }
        int count = static_cast<int>(end - i);
        // Tested ahead of the general letter check so that the message can point to the offset
        // letters instead of calling these unknown.
        if (c == 'z' || c == 'v' || c == 'V') {
            refuse(std::string("'") + c +
                   "' asks for a zone name or identifier, which log times (in UTC with a fixed "
                   "offset) do not have; use X, x, Z or O for the offset");
        }
        int most = maxCount(c);
        if (most == 0) {
            refuse(std::string("unknown pattern letter '") + c + "'");
        }
        // O has only a short and a full form, so counts 2 and 3 are refused although they are
        // below its maximum.
        if (count > most || (c == 'O' && count != 1 && count != 4)) {
            refuse(std::string("too many pattern letters '") + c + "'");
        }
        flush();
        fields_.push_back({c, count, {}});
        i = end;
    }
    flush();
}

std::string DateLayout::format(const CivilTime& time) const {
    std::string out;
    appendTo(out, time);
    return out;
}

void DateLayout::appendTo(std::string& out, const CivilTime& t) const {
    // Appends to what the caller's string already holds; nothing is cleared.
    for (const Field& f : fields_) {
        int n = f.count;
        switch (f.letter) {
        case '\0':
            out += f.literal;
            break;
        case 'G':
            out += n == 4   ? (t.year > 0 ? "Anno Domini" : "Before Christ")
                   : n == 5 ? (t.year > 0 ? "A" : "B")
                            : (t.year > 0 ? "AD" : "BC");
            break;
        case 'y':
        case 'u': {
            // Year 0 is the year before year 1, so y counts backwards within the era: 0 prints as
            // 1 and -1 as 2. With u the signed year is kept.
            int64_t year = f.letter == 'y' && t.year <= 0 ? 1 - t.year : t.year;
            if (n == 2) {
                DateTimes::appendPadded(out, year % 100, 2);
            } else {
                DateTimes::appendPadded(out, year, n);
            }
            break;
        }
        case 'Q':
        case 'q': {
            // Integer division groups the months in threes: month 5 gives 4 / 3 + 1 = 2. Three
            // letters then print "Q2", four "2nd quarter" and five "2".
            int quarter = (t.month - 1) / 3 + 1;
            if (n <= 2) {
                DateTimes::appendPadded(out, quarter, n);
            } else {
                static constexpr std::array<const char*, 4> kQuarters{"1st quarter", "2nd quarter",
                                                                      "3rd quarter", "4th quarter"};
                out += n == 3   ? "Q" + std::to_string(quarter)
                       : n == 4 ? std::string(kQuarters[static_cast<size_t>(quarter - 1)])
                                : std::to_string(quarter);
            }
            break;
        }
        case 'M':
        case 'L':
            if (n <= 2) {
                DateTimes::appendPadded(out, t.month, n);
            } else {
                appendText(out, kMonths[static_cast<size_t>(t.month - 1)], n);
            }
            break;
        case 'd':
            DateTimes::appendPadded(out, t.day, n);
            break;
        case 'D':
            DateTimes::appendPadded(out, t.dayOfYear, n);
            break;
        case 'E':
            appendText(out, kDays[static_cast<size_t>(t.weekday)], n);
            break;
        case 'a':
            out += t.hour < 12 ? "AM" : "PM";
            break;
        case 'H':
            DateTimes::appendPadded(out, t.hour, n);
            break;
        case 'k':
            // k counts hours 1 to 24, so midnight is 24; K below counts 0 to 11.
            DateTimes::appendPadded(out, t.hour == 0 ? 24 : t.hour, n);
            break;
        case 'K':
            DateTimes::appendPadded(out, t.hour % 12, n);
            break;
        case 'h':
            // Both midnight and noon have remainder 0 and print as 12, while 13 prints as 1.
            DateTimes::appendPadded(out, t.hour % 12 == 0 ? 12 : t.hour % 12, n);
            break;
        case 'm':
            DateTimes::appendPadded(out, t.minute, n);
            break;
        case 's':
            DateTimes::appendPadded(out, t.second, n);
            break;
        case 'S': {
            std::string digits;
            // All nine digits are laid out first and then cut, so leading zeros survive and the
            // fraction is truncated, not rounded: 5000000 nanoseconds with SSS gives 005, and
            // 999999999 gives 999.
            DateTimes::appendPadded(digits, t.nanos, 9);
            out += digits.substr(0, static_cast<size_t>(n));
            break;
        }
        case 'n':
            DateTimes::appendPadded(out, t.nanos, n);
            break;
        case 'A':
            // At 13:45:30.25 the seconds of the day are 49530, giving 49530250. The LL factor,
            // here and for N, moves the product to 64 bits, which nanoseconds of a day need.
            DateTimes::appendPadded(
                out, ((t.hour * 60 + t.minute) * 60 + t.second) * 1000LL + t.nanos / 1000000, n);
            break;
        case 'N':
            DateTimes::appendPadded(
                out, ((t.hour * 60 + t.minute) * 60 + t.second) * 1000000000LL + t.nanos, n);
            break;
        case 'X':
        case 'x': {
            bool zeroAsZ = f.letter == 'X';
            // One letter prints hours, with minutes only if they are not zero; counts 3 and 5 add
            // the colon. For 19800 seconds XX gives +0530 and XXX +05:30; at offset zero X prints
            // Z and x prints digits.
            appendOffset(out, t.offsetSeconds, n == 3 || n == 5, n >= 2, zeroAsZ);
            break;
        }
        case 'Z':
            // Up to three letters give +0530, four give GMT+05:30 and five +05:30. At offset zero
            // these become +0000, a bare GMT and Z.
            if (n <= 3) {
                appendOffset(out, t.offsetSeconds, false, true, false);
            } else if (n == 4) {
                out += "GMT";
                if (t.offsetSeconds != 0) {
                    appendOffset(out, t.offsetSeconds, true, true, false);
                }
            } else {
                appendOffset(out, t.offsetSeconds, true, true, true);
            }
            break;
        case 'O':
            out += "GMT";
            if (t.offsetSeconds != 0) {
                // One letter gives GMT+02 and four give GMT+02:00 for 7200 seconds; a zero offset
                // leaves GMT alone.
                appendOffset(out, t.offsetSeconds, n == 4, n == 4, false);
            }
            break;
        default:
            break;
        }
    }
}

} // namespace kelpforge::logging
