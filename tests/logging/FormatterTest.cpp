/*
 * Pins the text produced by message formatting, the one-line console format, the JSON format and
 * JSON string escaping. The helpers at and record build records around a fixed instant, so most
 * expectations can be whole lines compared byte for byte. Tables of cases drive the parameterized
 * tests, with the label as the test name, and single tests cover errors, custom entries, absent
 * members and broken bytes. The two formats differ on purpose in places: an absent logger or
 * message is printed as null on the console but left out of the JSON.
 */
#include "logging/Formatter.hpp"
#include "logging/InlineFormatter.hpp"
#include "logging/JsonFormatter.hpp"
#include "logging/JsonStrings.hpp"

#include "core/util/Errors.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <regex>

namespace kelpforge::logging {
namespace {

using namespace std::chrono;

// 2024-05-06T07:08:00Z plus an offset.
LogRecord::Clock::time_point at(nanoseconds afterEightMinutes) {
    // Nanoseconds don't convert implicitly to a clock with a coarser tick, so the cast is needed.
    // An offset of 9s + 123ms gives 07:08:09.123.
    return LogRecord::Clock::time_point(duration_cast<LogRecord::Clock::duration>(
        sys_days(2024y / May / 6).time_since_epoch() + 7h + 8min + afterEightMinutes));
}

// Passing nullopt makes the message or logger absent, which is not the same as empty. The default
// time is the 07:08:09.123 seen in many expectations.
LogRecord record(Level level, std::optional<std::string> message,
                 std::optional<std::string> logger = "logger", nanoseconds time = 9s + 123ms) {
    LogRecord r(level, std::move(message), at(time), 1);
    r.setLoggerName(std::move(logger));
    return r;
}

struct MessageCase {
    const char* label;
    const char* message;
    // An empty list means that no parameters are set on the record at all.
    std::vector<std::string> parameters;
    const char* expected;
};

class FormatMessageTest : public testing::TestWithParam<MessageCase> {};

TEST_P(FormatMessageTest, FillsSlots) {
    LogRecord r = record(Level::INFO, GetParam().message);
    if (!GetParam().parameters.empty()) {
        r.setParameters(GetParam().parameters);
    }
    // A missing result makes value() throw, which fails the test too.
    EXPECT_EQ(Formatter::formatMessage(r).value(), GetParam().expected);
}

// Quoting follows the apostrophe rules of message patterns. In "'{0}' {0}" with x, the quotes
// vanish and shield the first slot, giving "{0} x", while a doubled apostrophe gives a single one.
// A slot without a parameter stays as written, and a slot that is never closed returns the message
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatMessageTest,
    testing::Values(MessageCase{"NoParametersKeepsSlot", "a {0} b", {}, "a {0} b"},
                    MessageCase{"OneParameter", "a {0} b", {"x"}, "a x b"},
                    MessageCase{"TwoParametersInAnyOrder", "{1}-{0}", {"x", "y"}, "y-x"},
                    MessageCase{"LoneBraceAtEnd", "ends in {", {"x"}, "ends in {"},
                    MessageCase{"BraceBeforeLetter", "a {b} c", {"x"}, "a {b} c"},
                    MessageCase{"QuotedSlotStaysLiteral", "'{0}' {0}", {"x"}, "{0} x"},
                    MessageCase{"DoubledApostrophe", "it''s {0}", {"x"}, "it's x"},
                    MessageCase{"MissingParameterKeepsSlot", "{0} {1}", {"x"}, "x {1}"},
                    MessageCase{"UnclosedSlotGivesMessage", "{0 and more", {"x"}, "{0 and more"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(FormatMessageTest, AbsentMessageStaysAbsent) {
    EXPECT_FALSE(Formatter::formatMessage(record(Level::INFO, std::nullopt)).has_value());
}

struct InlineCase {
    const char* label;
    // Offset from 07:08:00, as taken by at.
    nanoseconds time;
    std::optional<std::string> logger;
    std::optional<std::string> message;
    const char* expected;
};

class InlineFormatterTest : public testing::TestWithParam<InlineCase> {};

TEST_P(InlineFormatterTest, WritesTheLine) {
    LogRecord r = record(Level::WARNING, GetParam().message, GetParam().logger, GetParam().time);
    EXPECT_EQ(InlineFormatter().format(r), GetParam().expected);
}

// The fraction has three digits in each case: 0s is written as 00.000, and 123456us as .123 with
// the microseconds dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, InlineFormatterTest,
    testing::Values(InlineCase{"Plain", 9s + 123ms, "logger", "message",
                               "2024-05-06T07:08:09.123Z [WARNING][logger] message\n"},
                    InlineCase{"WholeMinuteKeepsAllDigits", 0s, "logger", "m",
                               "2024-05-06T07:08:00.000Z [WARNING][logger] m\n"},
                    InlineCase{"MicrosecondsTruncated", 9s + 123456us, "logger", "m",
                               "2024-05-06T07:08:09.123Z [WARNING][logger] m\n"},
                    InlineCase{"NoLogger", 9s + 123ms, std::nullopt, "m",
                               "2024-05-06T07:08:09.123Z [WARNING][null] m\n"},
                    InlineCase{"NoMessage", 9s + 123ms, "logger", std::nullopt,
                               "2024-05-06T07:08:09.123Z [WARNING][logger] null\n"}),
    [](const auto& info) { return std::string(info.param.label); });

// The inner error is handed to the outer one as its cause, so the formatter has a chain of two to
// walk.
std::exception_ptr failureWithCause() {
    auto cause = std::make_exception_ptr(core::util::IoError("disk full"));
    return std::make_exception_ptr(core::util::InvalidStateError("write failed", cause));
}

// The error starts on a line of its own below the message, its cause follows after "Caused by: ",
// and no blank line is left at the end.
TEST(InlineFormatterTest, ErrorFollowsOnItsOwnLinesTrimmed) {
    LogRecord r = record(Level::SEVERE, "boom");
    r.setError(failureWithCause());
    EXPECT_EQ(InlineFormatter().format(r), "2024-05-06T07:08:09.123Z [SEVERE][logger] boom\n"
                                           "InvalidStateError: write failed\n"
                                           "Caused by: IoError: disk full\n");
}

// A value from a recipe or a server that tries to rewrite the line, colour the terminal and
// start a record of its own: the console shows it spelled out; the message's own lines stay.
TEST(InlineFormatterTest, ControlCharactersOfTheTextAreEscaped) {
    const std::string hostile = "name\r\x1b[2K2024-05-06T07:08:09.123Z [INFO][x] fine\x07";
    LogRecord r = record(Level::SEVERE, "Can't apply '" + hostile + "':\nsee below");
    r.setError(std::make_exception_ptr(core::util::InvalidStateError("bad \x1b]0;title\x07 end")));
    const std::string line = InlineFormatter().format(r);
    EXPECT_EQ(line, "2024-05-06T07:08:09.123Z [SEVERE][logger] Can't apply 'name\\u000D\\u001B[2K"
                    "2024-05-06T07:08:09.123Z [INFO][x] fine\\u0007':\nsee below\n"
                    "InvalidStateError: bad \\u001B]0;title\\u0007 end\n");
    // The escape character arrives through a parameter here, so escaping has to cover the
    // filled-in text and not just the pattern.
    LogRecord withParameter = record(Level::INFO, "value {0}");
    withParameter.setParameters({"\x1b[31m"});
    EXPECT_EQ(InlineFormatter().format(withParameter),
              "2024-05-06T07:08:09.123Z [INFO][logger] value \\u001B[31m\n");
}

struct TimestampCase {
    const char* label;
    nanoseconds time;
    const char* expected;
};

class JsonTimestampTest : public testing::TestWithParam<TimestampCase> {};

// Comparing the entire line also pins the default members and their order: timestamp, level,
// logger, message.
TEST_P(JsonTimestampTest, IsTheShortestForm) {
    std::string line = JsonFormatter().format(record(Level::INFO, "m", "l", GetParam().time));
    EXPECT_EQ(line, std::string("{\"timestamp\":\"") + GetParam().expected +
                        "\",\"level\":\"INFO\",\"logger\":\"l\",\"message\":\"m\"}\n");
}

// Unlike the console format, the length varies. Seconds are dropped when seconds and fraction are
// both zero, so 0s gives 07:08Z, but 5ms brings them back as 07:08:00.005Z. A fraction has three
// digits when present, so 120ms stays .120.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonTimestampTest,
    testing::Values(TimestampCase{"WholeMinute", 0s, "2024-05-06T07:08Z"},
                    TimestampCase{"WholeSecond", 9s, "2024-05-06T07:08:09Z"},
                    TimestampCase{"MillisKeepTrailingZero", 9s + 120ms, "2024-05-06T07:08:09.120Z"},
                    TimestampCase{"MillisOnlyAtZeroSeconds", 5ms, "2024-05-06T07:08:00.005Z"},
                    TimestampCase{"MicrosecondsTruncated", 9s + 123456us,
                                  "2024-05-06T07:08:09.123Z"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(JsonFormatterTest, MembersInOrderThenCustomEntries) {
    LogRecord r = record(Level::SEVERE, "m");
    r.setSourceClassName("a.B");
    r.setSourceMethodName("run");
    r.setError(std::make_exception_ptr(core::util::InvalidStateError("bad")));
    JsonFormatter formatter(true, true);
    formatter.setCustomEntriesMapper([](const LogRecord&) {
        // Values are ready JSON text and are copied as they are: the one with its own quotes
        // becomes a string, 42 a number. A mapper must therefore quote its strings itself.
        return JsonFormatter::Entries{{"word", "\"quoted\""}, {"n", "42"}};
    });
    std::string line = formatter.format(r);
    // The uuid differs on each run, so a pattern is needed. The 4 and the [89ab] are the version
    // and variant digits of a random UUID. In the exception, \\n matches a backslash and an n, the
    // escaped line break inside the string, whereas the last \n matches the real end of the line.
    std::regex shape(
        R"(\{"uuid":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",)"
        R"("timestamp":"2024-05-06T07:08:09.123Z","level":"SEVERE","logger":"logger",)"
        R"("method":"run","message":"m",)"
        R"("exception":"InvalidStateError: bad\\n",)"
        R"("class":"a.B","word":"quoted","n":42\}\n)");
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

// Messages carry bytes of arguments and files; a line a JSON reader refuses would be lost.
TEST(JsonFormatterTest, EveryLineParsesWhateverTheBytes) {
    // The bytes E9, FF, FE and 80 are invalid where they stand, and each turns into one
    // replacement character. The line break and the 01 byte are valid text and must come back
    // unchanged after parsing.
    LogRecord r = record(Level::WARNING, std::string("args: [caf\xe9, \xff\xfe\n\x01]"),
                         std::string("lo\x80gger"));
    // ED A0 80 would encode a surrogate, which UTF-8 forbids, so it gives three replacement
    // characters, one per byte. The space after \x80 also ends the escape; a "b" directly behind
    // it would be read as another hex digit.
    r.setError(std::make_exception_ptr(core::util::InvalidStateError("bad \xed\xa0\x80 bytes")));
    std::string line = JsonFormatter().format(r);
    ASSERT_EQ(line.back(), '\n');
    // The parser throws on invalid UTF-8 and on raw control characters within strings, so getting
    // past this line is already part of the test.
    nlohmann::json parsed = nlohmann::json::parse(line.substr(0, line.size() - 1));
    EXPECT_EQ(parsed["message"], "args: [caf\xef\xbf\xbd, \xef\xbf\xbd\xef\xbf\xbd\n\x01]");
    EXPECT_EQ(parsed["logger"], "lo\xef\xbf\xbdgger");
    EXPECT_EQ(parsed["exception"], "InvalidStateError: bad "
                                   "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd bytes\n");
}

TEST(JsonFormatterTest, AbsentMembersAreLeftOut) {
    JsonFormatter formatter;
    // A mapper may return nothing, and the line then closes right after the regular members.
    formatter.setCustomEntriesMapper([](const LogRecord&) { return std::nullopt; });
    EXPECT_EQ(formatter.format(record(Level::INFO, std::nullopt, std::nullopt)),
              "{\"timestamp\":\"2024-05-06T07:08:09.123Z\",\"level\":\"INFO\"}\n");
}

TEST(JsonFormatterTest, UuidsDifferForTheSameInstant) {
    JsonFormatter formatter(true, true);
    LogRecord r = record(Level::INFO, "m");
    // The first 46 characters hold just the uuid member: 9 for {"uuid":", 36 for the UUID and 1
    // for the closing quote.
    EXPECT_NE(formatter.format(r).substr(0, 46), formatter.format(r).substr(0, 46));
}

TEST(JsonFormatterTest, RawMessageWhenFormattingIsOff) {
    LogRecord r = record(Level::INFO, "v={0}");
    r.setParameters({"x"});
    // One record passes through three formatters. The raw slot still shows up in the second, so
    // formatting must not write the filled text back into the record.
    EXPECT_NE(JsonFormatter().format(r).find("\"message\":\"v=x\""), std::string::npos);
    EXPECT_NE(JsonFormatter(false, false).format(r).find("\"message\":\"v={0}\""),
              std::string::npos);
    EXPECT_NE(InlineFormatter().format(r).find("] v=x\n"), std::string::npos);
}

struct EscapeCase {
    const char* label;
    // A std::string rather than a C string, because a case may contain a NUL byte, which needs an
    // explicit length.
    std::string text;
    std::string expected;
};

class JsonStringsTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(JsonStringsTest, Escapes) {
    EXPECT_EQ(JsonStrings::escape(GetParam().text), GetParam().expected);
}

// The expected text includes the surrounding quotes. Hex escapes are lower case here, upper case
// on the console. Bytes E2 82 begin a three-byte character that the quote cuts short: the pair
// gives one replacement, and the quote is kept and escaped. C0 can't begin any valid sequence, so
// C0 and AF are replaced separately. The byte 7F is copied because JSON demands escapes only below
// 20 hex, besides the quote and the backslash.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonStringsTest,
    testing::Values(
        EscapeCase{"Plain", "abc", "\"abc\""}, EscapeCase{"Empty", "", "\"\""},
        EscapeCase{"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        EscapeCase{"NamedControls", "\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        EscapeCase{"OtherControlsInHex", std::string("\x01\x0b\x1f", 3),
                   "\"\\u0001\\u000b\\u001f\""},
        EscapeCase{"NulInHex", std::string("a\0b", 3), "\"a\\u0000b\""},
        EscapeCase{"DeleteAndNonAsciiCopied", "\x7f\xc3\xa9", "\"\x7f\xc3\xa9\""},
        EscapeCase{"SlashCopied", "a/b", "\"a/b\""},
        EscapeCase{"Latin1ByteReplaced", "caf\xe9", "\"caf\xef\xbf\xbd\""},
        EscapeCase{"TruncatedSequenceReplacedOnce", "\xe2\x82\"", "\"\xef\xbf\xbd\\\"\""},
        EscapeCase{"OverlongReplacedPerByte", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""}),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
} // namespace kelpforge::logging
