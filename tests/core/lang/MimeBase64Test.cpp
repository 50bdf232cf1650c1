/*
 * Pins down both directions of a MIME Base64 codec. Encoding breaks its output into lines of 76
 * characters, and decoding skips characters outside the alphabet but refuses broken units and
 * padding. The decoding cases form a table that a single parameterized test runs through.
 */
#include "core/lang/MimeBase64.hpp"

#include "core/lang/Errors.hpp"

#include <gtest/gtest.h>

namespace kelpforge::core::lang {
namespace {

TEST(MimeBase64Test, writesLinesOf76CharactersJoinedByCrLf) {
    EXPECT_EQ("", MimeBase64::encode(""));
    // 57 bytes are 19 groups of three, giving 19 * 4 = 76 characters: exactly one full line, with
    // no line break after it. 60 bytes give 80 characters, so four move to a second line.
    EXPECT_EQ(std::string(76, 'A'), MimeBase64::encode(std::string(57, '\0')));
    EXPECT_EQ(std::string(76, 'A') + "\r\nAAAA", MimeBase64::encode(std::string(60, '\0')));
    EXPECT_EQ(std::string(76, 'A') + "\r\n" + std::string(76, 'A'),
              MimeBase64::encode(std::string(114, '\0')));
}

struct LenientCase {
    // Ends up in the test's name, so it must be unique and made of letters and digits.
    std::string name;
    std::string text;
    std::optional<std::string> bytes; // absent: refused
};

class MimeBase64LenientTest : public ::testing::TestWithParam<LenientCase> {};

TEST_P(MimeBase64LenientTest, skipsWhatIsOutsideTheAlphabet) {
    const auto& c = GetParam();
    if (c.bytes) {
        EXPECT_EQ(*c.bytes, MimeBase64::decode(c.text));
    } else {
        EXPECT_THROW((void)MimeBase64::decode(c.text), InvalidArgumentError);
    }
}

// In "aGVsb" the lone last character carries 6 bits, too few for a byte. A pair of padding signs
// must stand together, yet strangers and more padding may follow it; data may not.
INSTANTIATE_TEST_SUITE_P(
    Table, MimeBase64LenientTest,
    ::testing::Values(LenientCase{"plain", "aGVsbG8=", "hello"},
                      LenientCase{"noPadding", "aGVsbG8", "hello"},
                      LenientCase{"lineBreaksAndBlanks", "aG\r\nVs b\tG8=", "hello"},
                      LenientCase{"strangersSkipped", "a*G!V#s.b~G8", "hello"},
                      LenientCase{"doublePadding", "aGk=\r\n", "hi"},
                      LenientCase{"doublePaddingThenJunk", "aA==\r\n ==", "h"},
                      LenientCase{"onlyStrangers", "\r\n-", ""},
                      LenientCase{"singleCharacterUnit", "aGVsb", std::nullopt},
                      LenientCase{"paddingAtUnitStart", "aGVs=", std::nullopt},
                      LenientCase{"splitPadding", "aA=\n=", std::nullopt},
                      LenientCase{"dataAfterPadding", "aGk=aGk=", std::nullopt}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace kelpforge::core::lang
