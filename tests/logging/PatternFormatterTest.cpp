/*
 * Checks how a pattern string becomes text and which patterns are refused when the formatter is
 * built. A table of cases formats one fixed record, or expects an error whose message starts with
 * a given text. Separate tests take what the table cannot hold: values that differ from record to
 * record, absent texts, escaped control characters and other fractions of a second. The last test
 * calls the static parsing helpers directly.
 */
#include "logging/PatternFormatter.hpp"

#include "core/util/Errors.hpp"
#include "core/util/ThreadName.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace kelpforge::logging {
namespace {

using namespace std::chrono;

// INFO "msg" of logger "lg" at 2024-05-06T07:08:09.120Z (a Monday), thread id 7.
LogRecord sample(nanoseconds fraction = 120ms) {
    // The cast cuts the time down to the tick of LogRecord::Clock, so the nanosecond case further
    // down passes only where that clock counts single nanoseconds.
    LogRecord record(Level::INFO, std::string("msg"),
                     LogRecord::Clock::time_point(duration_cast<LogRecord::Clock::duration>(
                         sys_days(2024y / May / 6).time_since_epoch() + 7h + 8min + 9s + fraction)),
                     7);
    record.setLoggerName("lg");
    return record;
}

// A pattern and what it writes for the sample record, or the start of its error message.
struct PatternCase {
    const char* label;
    const char* pattern;
    const char* output;
    // Null for a pattern that must format. When it is set, the test expects an error and does not
    // read output.
    const char* error;
};

class PatternGrammarTest : public testing::TestWithParam<PatternCase> {};

TEST_P(PatternGrammarTest, FormatsOrRefuses) {
    const PatternCase& c = GetParam();
    if (c.error != nullptr) {
        // Building the formatter should throw. The format call is reached only if it does not, and
        // puts the unexpected text into the failure message.
        try {
            PatternFormatter formatter(c.pattern);
            FAIL() << "expected an error, got " << formatter.format(sample());
        } catch (const core::util::InvalidArgumentError& e) {
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test and a case may leave out the tail of a message.
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
        }
        return;
    }
    EXPECT_EQ(PatternFormatter(c.pattern).format(sample()), c.output);
}

// The longest keyword that fits is taken and the rest is literal text, so %dat gives the date
// followed by "at". The default date drops trailing zeros (.12), while SSS in a layout keeps three
// digits (.120). D is the day of the year: 31 + 29 + 31 + 30 + 6 = 127 in the leap year 2024.
// Error indexes count from the percent sign as 0, which puts the brace of %date{ at 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatternGrammarTest,
    testing::Values(
        PatternCase{"LevelLong", "%level", "INFO", nullptr},
        PatternCase{"LevelShort", "%l", "INFO", nullptr},
        PatternCase{"LevelShortThenLiteral", "%lo", "INFOo", nullptr},
        PatternCase{"LoggerLong", "%logger", "lg", nullptr},
        PatternCase{"LoggerShort", "%c", "lg", nullptr},
        PatternCase{"ClassLongAbsent", "[%class]", "[]", nullptr},
        PatternCase{"ClassShortAbsent", "[%C]", "[]", nullptr},
        PatternCase{"MessageShort", "%m", "msg", nullptr},
        PatternCase{"MessageLong", "%message", "msg", nullptr},
        PatternCase{"MethodLongAbsent", "[%method]", "[]", nullptr},
        PatternCase{"MethodShortAbsent", "[%M]", "[]", nullptr},
        PatternCase{"EscapedPercentBeforeLetter", "%%d", "%d", nullptr},
        PatternCase{"EscapedPercentAlone", "%%", "%", nullptr},
        PatternCase{"NoLineEndUnlessAsked", "%m", "msg", nullptr},
        PatternCase{"LineFeedOnly", "a%nb", "a\nb", nullptr},
        PatternCase{"LiteralsMerged", "<%l|%c>", "<INFO|lg>", nullptr},
        PatternCase{"DefaultDateDropsTrailingZeros", "%d", "2024-05-06T07:08:09.12Z", nullptr},
        PatternCase{"DateLongDefault", "%date", "2024-05-06T07:08:09.12Z", nullptr},
        PatternCase{"DateShortThenLiteral", "%dat", "2024-05-06T07:08:09.12Zat", nullptr},
        PatternCase{"DateLayoutHourMinute", "%d{HH:mm}", "07:08", nullptr},
        PatternCase{"DateLayoutLongName", "%date{yyyy-MM-dd'T'HH:mm:ss.SSSXXX}",
                    "2024-05-06T07:08:09.120Z", nullptr},
        PatternCase{"DateLayoutNames", "%d{EEE, d MMM yyyy; EEEE MMMM}",
                    "Mon, 6 May 2024; Monday May", nullptr},
        PatternCase{"DateLayoutTwelveHours", "%d{''hh a K k D}", "'07 AM 7 7 127", nullptr},
        PatternCase{"DateLayoutOffsets", "%d{x Z ZZZZZ O}", "+00 +0000 Z GMT", nullptr},
        PatternCase{"DateLayoutEmpty", "[%d{}]", "[]", nullptr},
        PatternCase{"DateLayoutClosesAtFirstBrace", "%d{HH}}", "07}", nullptr},
        PatternCase{"NoErrorNoText", "[%x]", "[]", nullptr},
        PatternCase{"ExceptionLongNoError", "[%exception]", "[]", nullptr},
        PatternCase{"ThreadIdShort", "%T", "7", nullptr},
        PatternCase{"ThreadIdLong", "%threadId", "7", nullptr},
        PatternCase{"OnlyLongExceptionWithE", "%e", nullptr, "Only %exception can start with %e"},
        PatternCase{"LowerCaseThreadName", "%threadname", nullptr,
                    "Only %threadId or %threadName can start with %t"},
        PatternCase{"BareThreadAtEnd", "%thread", nullptr,
                    "Only %threadId or %threadName can start with %t"},
        PatternCase{"OnlyLongUuid", "%ux", nullptr, "Only %uuid can start with %u"},
        PatternCase{"UnsupportedLetter", "%L", nullptr, "Unsupported item: '%L'"},
        PatternCase{"UnsupportedNonAscii", "%\xc3\xa9", nullptr, "Unsupported item: '%\xc3\xa9'"},
        PatternCase{"PercentAtEnd", "abc%", nullptr, "A '%' ends the pattern"},
        PatternCase{"UnclosedDateLayout", "%date{HH:mm", nullptr,
                    "The date layout opened at index 5 has no closing '}'"},
        PatternCase{"ZoneNameRefusedAtCreation", "%d{HH z}", nullptr,
                    "Bad date layout 'HH z': 'z' asks for a zone name"},
        PatternCase{"ZoneIdRefusedAtCreation", "%d{VV}", nullptr,
                    "Bad date layout 'VV': 'V' asks for a zone name"},
        PatternCase{"UnknownLayoutLetter", "%d{HH b}", nullptr,
                    "Bad date layout 'HH b': unknown pattern letter 'b'"},
        PatternCase{"TooManyLayoutLetters", "%d{ddd}", nullptr,
                    "Bad date layout 'ddd': too many pattern letters 'd'"},
        PatternCase{"UnbalancedLayoutQuote", "%d{'T}", nullptr,
                    "Bad date layout ''T': the quote at index 0 is never closed"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(PatternFormatterTest, ValuesThatVaryPerRecord) {
    core::util::ThreadName::set("formatting-thread");
    PatternFormatter formatter("%t|%threadName|%uuid|%r");
    std::string text = formatter.format(sample());
    // The fixed 4 and the [89ab] digit are the version and variant marks of a random UUID. The
    // value of %r is not predictable, so only its digits are checked.
    std::regex shape(R"(formatting-thread\|formatting-thread\|)"
                     R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\|\d+)");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
    // "formatting-thread|" has 18 characters and appears twice, so the UUID starts at index 36 and
    // is itself 36 long. A second format call on an equal record must give another one.
    EXPECT_NE(formatter.format(sample()).substr(36, 36), text.substr(36, 36));
}

TEST(PatternFormatterTest, AbsentTextsAndErrors) {
    LogRecord record(Level::SEVERE, std::nullopt);
    record.setError(std::make_exception_ptr(core::util::InvalidStateError("broken")));
    // A missing logger name or message is written as the word null. The error brings its own line
    // break, as no %n stands before %x; without an error %x writes nothing at all.
    EXPECT_EQ(PatternFormatter("%logger %m%x").format(record),
              "null null\nInvalidStateError: broken");
}

TEST(PatternFormatterTest, ControlCharactersOfTheTextAreEscapedNotThoseOfThePattern) {
    LogRecord record(Level::SEVERE, "a\x1b[2Jb\nc\rd");
    // The literal is split because a hex escape takes every hex digit that follows, and "\x07f"
    // would be read as one character.
    record.setError(std::make_exception_ptr(core::util::InvalidStateError("e\x07"
                                                                          "f")));
    EXPECT_EQ(PatternFormatter("%m%n%x").format(record),
              "a\\u001B[2Jb\nc\\u000Dd\n\nInvalidStateError: e\\u0007f");
}

TEST(PatternFormatterTest, DefaultDateOfWholeSecondHasNoFraction) {
    EXPECT_EQ(PatternFormatter("%d").format(sample(0ns)), "2024-05-06T07:08:09Z");
    EXPECT_EQ(PatternFormatter("%d").format(sample(123456789ns)), "2024-05-06T07:08:09.123456789Z");
}

TEST(PatternFormatterTest, EatIfPointsAtTheLastMatchedCharacter) {
    // Index 2 of "%date" is the 'a', and a match of three characters ends at 2 + 3 - 1 = 4.
    // Without a match the given index comes back unchanged.
    EXPECT_EQ(PatternFormatter::eatIf("ate", "%date", 2), 4u);
    EXPECT_EQ(PatternFormatter::eatIf("ate", "%d{x}", 2), 2u);
    // The escaped percent merges with its neighbours, leaving three items: "a%b", the line end and
    // "c".
    EXPECT_EQ(PatternFormatter::parse("a%%b%nc").size(), 3u);
}

} // namespace
} // namespace kelpforge::logging
