/*
 * Checks the helper functions behind the placeholders directly, without a Substitutor: escaping,
 * stripping and case mapping of text, file name globs, digests, ISO date-times and signed counts.
 * The text and glob functions run from tables of cases, one test per row. The others have tests of
 * their own, because their errors or a time built up step by step matter as well.
 */
#include "core/lang/placeholder/PlaceholderFunctions.hpp"

#include "core/util/Errors.hpp"

#include <gtest/gtest.h>

namespace kelpforge::core::lang::placeholder {
namespace {

// One row per call. The function is a plain pointer taking a single text, so functions with more
// parameters go through the small wrappers below, which fix the other arguments.
struct TextCase {
    std::string name;
    std::string (*function)(std::string_view);
    std::string input;
    std::string expected;
};

std::string quoteEscaped(std::string_view t) {
    return PlaceholderFunctions::quoteEscaped(t);
}
std::string jsonString(std::string_view t) {
    return PlaceholderFunctions::jsonString(t);
}
// The first flag strips the start of the text and the second its end; the two wrappers after this
// one set only one of them.
std::string strip(std::string_view t) {
    return PlaceholderFunctions::strip(t, true, true);
}
std::string stripLeading(std::string_view t) {
    return PlaceholderFunctions::strip(t, true, false);
}
std::string stripTrailing(std::string_view t) {
    return PlaceholderFunctions::strip(t, false, true);
}
std::string upper(std::string_view t) {
    return PlaceholderFunctions::upperCase(t);
}
std::string lower(std::string_view t) {
    return PlaceholderFunctions::lowerCase(t);
}

class PlaceholderTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(PlaceholderTextTest, MapsTheText) {
    EXPECT_EQ(GetParam().expected, GetParam().function(GetParam().input));
}

// In the first row the line feed ends up as two backslashes and an n, while quotes and apostrophes
// get one backslash each. The control character row passes its length explicitly, so the string
// holds exactly two bytes. Stripping removes Unicode spaces such as U+2003 and U+3000 but leaves
// the non-breaking U+00A0 and U+202F. A byte that is not valid UTF-8 comes out of the case mapping
// as U+FFFD instead of failing.
INSTANTIATE_TEST_SUITE_P(
    Functions, PlaceholderTextTest,
    ::testing::Values(
        // Apostrophe, then quote, then line feed; backslashes already there stay single.
        TextCase{"QuoteEscapedLine", quoteEscaped, "it's \"x\"\n", "it\\'s \\\"x\\\"\\\\n"},
        TextCase{"QuoteEscapedKeepsBackslashAndCarriageReturn", quoteEscaped, "a\\b\r", "a\\b\r"},
        TextCase{"JsonStringShortForms", jsonString, "\"\\\b\f\n\r\t", "\\\"\\\\\\b\\f\\n\\r\\t"},
        TextCase{"JsonStringOtherControlsInLowerHex", jsonString, std::string("\x01\x1f", 2),
                 "\\u0001\\u001f"},
        TextCase{"JsonStringKeepsSlashAndNonAscii", jsonString, "a/b é \x7f", "a/b é \x7f"},
        TextCase{"StripBothEnds", strip, " \t\n\u2003a b\u3000\r\n", "a b"},
        TextCase{"StripKeepsNonBreakingSpaces", strip, "\u00a0a\u202f", "\u00a0a\u202f"},
        TextCase{"StripLeadingOnly", stripLeading, "  a  ", "a  "},
        TextCase{"StripTrailingOnly", stripTrailing, "  a  ", "  a"},
        TextCase{"StripAllWhite", strip, " \u2028 ", ""},
        TextCase{"UpperCaseBeyondAscii", upper, "éa-ǆ-i", "ÉA-Ǆ-I"},
        TextCase{"LowerCaseWithoutLanguageRules", lower, "IÉ", "ié"},
        TextCase{"CaseOfBrokenUtf8", upper, "a\xff", "A\uFFFD"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; });

struct GlobCase {
    std::string name;
    std::string pattern;
    std::string file;
    bool matches;
};

class PlaceholderGlobTest : public ::testing::TestWithParam<GlobCase> {};

TEST_P(PlaceholderGlobTest, MatchesFileNames) {
    EXPECT_EQ(GetParam().matches,
              PlaceholderFunctions::globMatches(GetParam().pattern, GetParam().file));
}

// The pattern has to cover the whole name: ? stands for exactly one character, so ?.txt does not
// match ab.txt, while * also matches nothing at all. Braces list alternatives, and a ! at the
// start of a class negates it.
INSTANTIATE_TEST_SUITE_P(
    Patterns, PlaceholderGlobTest,
    ::testing::Values(GlobCase{"Extension", "*.txt", "a.txt", true},
                      GlobCase{"OtherExtension", "*.txt", "a.yaml", false},
                      GlobCase{"Question", "?.txt", "ab.txt", false},
                      GlobCase{"Alternatives", "*.{yaml,yml}", "a.yml", true},
                      GlobCase{"AlternativesMiss", "*.{yaml,yml}", "a.json", false},
                      GlobCase{"ClassRange", "[a-c]*", "b1", true},
                      GlobCase{"NegatedClass", "[!a-c]*", "b1", false},
                      GlobCase{"StarMatchesEmpty", "*", "", true}),
    [](const ::testing::TestParamInfo<GlobCase>& info) { return info.param.name; });

// The argument is split at its first two commas into encoding, algorithm and text, and blanks
// around each part are dropped. The algorithm is accepted with or without its hyphen.
TEST(PlaceholderFunctionsTest, DigestsInBase64WhateverTheCaseOfTheEncoding) {
    // printf abc | openssl dgst -sha256 -binary | base64
    EXPECT_EQ("ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=",
              PlaceholderFunctions::digest(" BASE64 , SHA-256 , abc "));
    // The text after the second comma may hold commas.
    EXPECT_EQ(PlaceholderFunctions::digest("base64,SHA-256,a,b"),
              PlaceholderFunctions::digest("Base64,SHA256,a,b"));
}

TEST(PlaceholderFunctionsTest, DigestArgumentErrors) {
    try {
        // The blanks around hex are gone from the message, so trimming happens before the encoding
        // is checked.
        PlaceholderFunctions::digest(" hex ,SHA-256,abc");
        FAIL() << "an unknown encoding passed";
    } catch (const util::InvalidArgumentError& e) {
        EXPECT_STREQ("Unknown encoding: 'hex'", e.what());
    }
    // An unknown algorithm is a state error, unlike an unknown encoding or a missing part, which
    // are argument errors. Callers that catch only one of the two types depend on this difference.
    EXPECT_THROW(PlaceholderFunctions::digest("base64,NO-SUCH-DIGEST,abc"),
                 util::InvalidStateError);
    EXPECT_THROW(PlaceholderFunctions::digest("base64,SHA-256"), util::InvalidArgumentError);
    EXPECT_THROW(PlaceholderFunctions::digest("abc"), util::InvalidArgumentError);
}

TEST(PlaceholderFunctionsTest, IsoFormDropsZeroSecondsAndSizesTheFraction) {
    logging::CivilTime time;
    time.year = 2024;
    time.month = 5;
    time.day = 6;
    time.hour = 7;
    time.minute = 8;
    // Seconds and fraction are both zero, so the time ends at the minutes, and an offset of zero
    // is written as Z.
    EXPECT_EQ("2024-05-06T07:08Z", PlaceholderFunctions::isoOffsetDateTime(time));
    // A fraction brings the zero seconds back, and it is written in groups of three digits:
    // 120000000 ns gives .120, 123456000 gives .123456, and a single nanosecond needs all nine
    // digits.
    time.nanos = 120000000;
    // The offset is counted in seconds and the sign covers hours and minutes together: -19800 is
    // written as -05:30.
    time.offsetSeconds = -(5 * 3600 + 30 * 60);
    EXPECT_EQ("2024-05-06T07:08:00.120-05:30", PlaceholderFunctions::isoOffsetDateTime(time));
    time.second = 9;
    time.nanos = 123456000;
    time.offsetSeconds = 3600;
    EXPECT_EQ("2024-05-06T07:08:09.123456+01:00", PlaceholderFunctions::isoOffsetDateTime(time));
    time.nanos = 1;
    EXPECT_EQ("2024-05-06T07:08:09.000000001+01:00", PlaceholderFunctions::isoOffsetDateTime(time));
}

TEST(PlaceholderFunctionsTest, CountsAreSignedDecimals) {
    EXPECT_EQ(-3, PlaceholderFunctions::parseCount("-3"));
    EXPECT_EQ(4, PlaceholderFunctions::parseCount("+4"));
    // Stricter than the nesting limit texts of Substitutor: neither hexadecimal nor surrounding
    // blanks are accepted, and bad input is an error with no default. The last entry is too large
    // even for 64 bits.
    for (const char* bad : {"", "-", "0x4", " 4", "4a", "99999999999999999999"}) {
        EXPECT_THROW(PlaceholderFunctions::parseCount(bad), util::InvalidArgumentError) << bad;
    }
}

} // namespace
} // namespace kelpforge::core::lang::placeholder
