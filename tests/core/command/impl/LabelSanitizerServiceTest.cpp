#include "core/command/impl/LabelSanitizerService.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelpforge::core::command::impl {
namespace {

struct SanitizeCase {
    std::string name;
    std::string value;
    std::string sanitized;
};

class LabelSanitizerServiceTest : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(LabelSanitizerServiceTest, Sanitizes) {
    EXPECT_EQ(LabelSanitizerService{}.sanitize(GetParam().value), GetParam().sanitized);
}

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
                      SanitizeCase{"keptAsIs", "A-z_0.9", "A-z_0.9"}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace kelpforge::core::command::impl
