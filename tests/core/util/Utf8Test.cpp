/*
 * Checks that broken UTF-8 is replaced piece by piece and that sound text passes unchanged. A
 * table of byte strings goes through sanitizing and validation together, so the two must agree on
 * what is valid; a separate test walks a text with the decoder, code point by code point.
 */
#include "core/util/Utf8.hpp"

#include <gtest/gtest.h>

namespace kelpforge::core::util {
namespace {

struct Utf8Case {
    std::string name;
    std::string bytes;
    std::string sanitized;
};

class Utf8Test : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, ReplacesEachBrokenPieceOnce) {
    const auto& c = GetParam();
    EXPECT_EQ(Utf8::sanitized(c.bytes), c.sanitized);
    // Text is valid exactly when sanitizing leaves it as it is, and sanitized text must itself be
    // valid.
    EXPECT_EQ(Utf8::isValid(c.bytes), c.bytes == c.sanitized);
    EXPECT_TRUE(Utf8::isValid(Utf8::sanitized(c.bytes)));
}

// U+FFFD, the replacement character, in UTF-8.
const std::string R = "\xEF\xBF\xBD";

// A cut-off but well-begun sequence counts as one piece: E2 82 gives one replacement. In E0 80 AF
// the 80 may not follow E0, so each byte is a piece of its own and gives three.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Test,
    testing::Values(Utf8Case{"ascii", "plain text\n", "plain text\n"},
                    Utf8Case{"everyLength", "\x24\xC2\xA2\xE2\x82\xAC\xF0\x9F\x98\x80",
                             "\x24\xC2\xA2\xE2\x82\xAC\xF0\x9F\x98\x80"},
                    Utf8Case{"latin1Byte", "caf\xE9!", "caf" + R + "!"},
                    Utf8Case{"loneContinuation", "a\x80z", "a" + R + "z"},
                    Utf8Case{"overlongSlash", "\xC0\xAF", R + R},
                    Utf8Case{"overlongThreeBytes", "\xE0\x80\xAF", R + R + R},
                    Utf8Case{"surrogate", "\xED\xA0\x80", R + R + R},
                    Utf8Case{"aboveTheLastCodePoint", "\xF4\x90\x80\x80", R + R + R + R},
                    Utf8Case{"truncatedAtTheEnd", "ok\xE2\x82", "ok" + R},
                    Utf8Case{"truncatedBeforeAscii",
                             "\xF0\x9F\x98"
                             "a",
                             R + "a"},
                    Utf8Case{"invalidLead", "\xFF\xFE", R + R}),
    [](const auto& info) { return info.param.name; });

TEST(Utf8DecodeTest, GivesCodePointsAndReplacementsInOrder) {
    std::string text = "a\xC3\xA9\xE9\xF0\x9F\x98\x80";
    std::vector<char32_t> codes;
    // The loop has no step of its own: decode moves the offset, here 0, 1, 3, 4, 8. It must move
    // past a broken byte too, or the loop would not end.
    for (size_t at = 0; at < text.size();) {
        codes.push_back(Utf8::decode(text, at));
    }
    EXPECT_EQ(codes, (std::vector<char32_t>{U'a', 0xE9, 0xFFFD, 0x1F600}));
}

} // namespace
} // namespace kelpforge::core::util
