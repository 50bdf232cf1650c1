/*
 * Checks Base64 decoding in its strict and lenient forms against one table of texts, then the line
 * breaks of the MIME encoding and what an error message may contain. Strict decoding has two entry
 * points, one returning an optional and one throwing, and the tests hold them to the same outcome.
 */
#include "core/util/Base64.hpp"
#include "core/util/Errors.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelpforge::core::util {
namespace {

struct Base64Case {
    std::string name;
    std::string text;
    std::optional<std::string> strict;  // absent when strict decoding fails
    std::optional<std::string> lenient; // absent when lenient decoding fails
};

class Base64Test : public testing::TestWithParam<Base64Case> {};

TEST_P(Base64Test, DecodesStrictlyOrLeniently) {
    const Base64Case& c = GetParam();
    EXPECT_EQ(Base64::tryDecode(c.text), c.strict);
    if (c.strict) {
        EXPECT_EQ(Base64::decode(c.text), *c.strict);
        // Goes through the decoded bytes and not the text, since a text without padding need not
        // be encoded back to itself.
        EXPECT_EQ(Base64::decode(Base64::encode(*c.strict)), *c.strict);
    } else {
        EXPECT_THROW(Base64::decode(c.text), InvalidArgumentError);
    }
    if (c.lenient) {
        EXPECT_EQ(Base64::decodeLenient(c.text), *c.lenient);
    } else {
        EXPECT_THROW(Base64::decodeLenient(c.text), InvalidArgumentError);
    }
}

// Lenient decoding skips characters outside the alphabet, so "-_-_" gives nothing, and it stops at
// padding, so "YQ==YWJj" gives just "a". A single leftover character fails in both forms: its 6
// bits can't fill a byte.
INSTANTIATE_TEST_SUITE_P(Texts, Base64Test,
                         testing::Values(Base64Case{"Empty", "", std::string(), std::string()},
                                         Base64Case{"Full", "YWJj", "abc", "abc"},
                                         Base64Case{"TwoPads", "YQ==", "a", "a"},
                                         Base64Case{"OnePad", "YWI=", "ab", "ab"},
                                         Base64Case{"NoPadding", "YWI", "ab", "ab"},
                                         Base64Case{"LineBreak", "YW\r\nJj", {}, "abc"},
                                         Base64Case{"LoneLastCharacter", "YWJjZ", {}, {}},
                                         Base64Case{"PaddingInside", "YQ==YWJj", {}, "a"},
                                         Base64Case{"TooMuchPadding", "YWI==", {}, "ab"},
                                         Base64Case{"UrlAlphabet", "-_-_", {}, std::string()}),
                         [](const auto& info) { return info.param.name; });

TEST(Base64MimeTest, BreaksLinesAfter76CharactersAndReadsBack) {
    // 57 bytes fill one line of 76 characters exactly; 58 need a second line.
    std::string oneLine(57, 'x');
    EXPECT_EQ(Base64::encodeMime(oneLine), Base64::encode(oneLine));
    std::string twoLines(58, 'x');
    std::string encoded = Base64::encodeMime(twoLines);
    // The break sits between lines and not after the last one. It is also why strict decoding
    // refuses this text below.
    ASSERT_EQ(encoded.find("\r\n"), 76u);
    EXPECT_FALSE(encoded.ends_with("\r\n"));
    EXPECT_EQ(Base64::decodeLenient(encoded), twoLines);
    EXPECT_THROW(Base64::decode(encoded), InvalidArgumentError);
}

TEST(Base64MessageTest, NeverQuotesTheInput) {
    try {
        // The "!" makes strict decoding fail, with the same text on both sides of it, so quoting
        // either part would be noticed.
        Base64::decode("c2VjcmV0!c2VjcmV0");
        FAIL() << "decoded";
    } catch (const InvalidArgumentError& error) {
        EXPECT_EQ(std::string(error.what()).find("c2VjcmV0"), std::string::npos) << error.what();
    }
}

} // namespace
} // namespace kelpforge::core::util
