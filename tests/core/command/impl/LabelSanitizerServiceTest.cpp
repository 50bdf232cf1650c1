/*
 * Feeds sample values to LabelSanitizerService and checks the results against the Kubernetes rule
 * for label values, written here as a regex. A table drives one parameterized test with exact
 * results where they are known. A second test looks at values too long for a label, whose end is
 * cut off and replaced by a hash. The two long inputs occur in both: the table checks that they
 * give a valid label, the second test how the cut is made.
 */
#include "core/command/impl/LabelSanitizerService.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace kelpforge::core::command::impl {
namespace {

// What a real API server accepts as a label value.
bool validLabelValue(const std::string& value) {
    static const std::regex kRule("(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?");
    // The regex sets no upper bound on the length, so that is checked apart. The empty string
    // passes, since the whole pattern is optional.
    return value.size() <= 63 && std::regex_match(value, kRule);
}

// 91 characters, 28 more than a label may have, so it has to be cut.
const std::string kLongCoordinates = "com.example.platform.observability:"
                                     "distributed-tracing-collector-aggregator:"
                                     "2.14.0-SNAPSHOT";

struct SanitizeCase {
    // Becomes part of the test name, so it must be unique and hold only letters, digits and
    // underscores.
    std::string name;
    std::string value;
    std::string sanitized; // empty: only checked for validity and length
};

class LabelSanitizerServiceTest : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(LabelSanitizerServiceTest, Sanitizes) {
    std::string sanitized = LabelSanitizerService{}.sanitize(GetParam().value);
    if (!GetParam().sanitized.empty() || GetParam().value.empty()) {
        EXPECT_EQ(sanitized, GetParam().sanitized);
    }
    EXPECT_TRUE(validLabelValue(sanitized)) << sanitized;
}

// Double underscores are halved in one pass: in x___y the first two become one and the third
// stays, which gives x__y. The two UTF-8 bytes in nonAsciiLetter are one refused run and so give a
// single underscore.
INSTANTIATE_TEST_SUITE_P(
    Values, LabelSanitizerServiceTest,
    ::testing::Values(SanitizeCase{"coordinates", "org.app:my-app:1.0.0", "org.app_my-app_1.0.0"},
                      SanitizeCase{"runOfRefusedGivesOne", "a+/ b", "a_b"},
                      SanitizeCase{"doubleUnderscoreHalved", "a+b__c", "a_b_c"},
                      SanitizeCase{"replacementMeetsUnderscore", "a/_b", "a_b"},
                      SanitizeCase{"onePassOverTriple", "x___y", "x__y"},
                      SanitizeCase{"fourBecomeTwo", "x____y", "x__y"},
                      SanitizeCase{"empty", "", ""},
                      SanitizeCase{"nonAsciiLetter", "caf\xc3\xa9-1", "caf_-1"},
                      SanitizeCase{"keptAsIs", "A-z_0.9", "A-z_0.9"},
                      SanitizeCase{"endsTrimmed", ":-x:g:v:", "x_g_v"},
                      SanitizeCase{"trailingDot", "release-1.0.", "release-1.0"},
                      SanitizeCase{"onlyRefused", "--//..", ""},
                      SanitizeCase{"longestValidKept", std::string(63, 'a'), std::string(63, 'a')},
                      SanitizeCase{"longCoordinates", kLongCoordinates, ""},
                      SanitizeCase{"cutBeforeSeparator",
                                   std::string(53, 'a') + "._" + std::string(20, 'b'), ""}),
    [](const auto& info) { return info.param.name; });

TEST(LabelSanitizerServiceCutTest, LongValuesEndWithAStableHashOfTheWholeValue) {
    LabelSanitizerService sanitizer;
    std::string label = sanitizer.sanitize(kLongCoordinates);
    // The '-' and 8 hex digits take 9 characters, which leaves 54 for the text. Those end in
    // "tracing", not in a separator, so nothing is trimmed and the full 63 are used.
    EXPECT_EQ(label.size(), 63u);
    EXPECT_EQ(label.substr(0, 20), "com.example.platform");
    EXPECT_TRUE(std::regex_match(label.substr(label.size() - 9), std::regex("-[0-9a-f]{8}")))
        << label;
    EXPECT_EQ(sanitizer.sanitize(kLongCoordinates), label);
    // Two names alike over the kept part stay apart.
    EXPECT_NE(sanitizer.sanitize(kLongCoordinates + "1"), label);
    // The cut never leaves a separator before the hash.
    std::string cut = sanitizer.sanitize(std::string(53, 'a') + "._" + std::string(20, 'b'));
    // The 54 characters kept at first end in '.', which is dropped: the '-' moves up to index 53
    // and the label has 62 characters.
    EXPECT_EQ(cut.substr(0, 54), std::string(53, 'a') + "-") << cut;
}

} // namespace
} // namespace kelpforge::core::command::impl
