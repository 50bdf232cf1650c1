/*
 * Checks which ISO 8601 duration texts are read and how many milliseconds they give; refused texts
 * yield an empty optional.
 */
#include "core/util/Durations.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelpforge::core::util {
namespace {

struct DurationCase {
    std::string name;
    std::string text;
    std::optional<int64_t> millis; // absent when the text is refused
};

class DurationsTest : public testing::TestWithParam<DurationCase> {};

TEST_P(DurationsTest, ReadsIso8601) {
    const auto& c = GetParam();
    auto parsed = Durations::parseIso8601(c.text);
    // Has to stop the test on a mismatch, because the value is compared only when there is one.
    ASSERT_EQ(parsed.has_value(), c.millis.has_value()) << c.text;
    if (parsed) {
        EXPECT_EQ(parsed->count(), *c.millis);
    }
}

// P1DT2H is 86400000 + 7200000 = 93600000, and parts may carry their own sign, so PT1M-10S is
// 60000 - 10000. A tenth of a microsecond-scale fraction is not lost: PT0.0001S becomes 1, not 0.
// Ten fraction digits are refused, as is a day count whose milliseconds exceed 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Texts, DurationsTest,
    testing::Values(
        DurationCase{"Seconds", "PT30S", 30000}, DurationCase{"LowerCase", "pt2m", 120000},
        DurationCase{"Fraction", "PT1.5S", 1500}, DurationCase{"CommaFraction", "PT0,25S", 250},
        DurationCase{"DaysAndHours", "P1DT2H", 93600000},
        DurationCase{"NegativeWhole", "-PT5S", -5000},
        DurationCase{"SignedParts", "PT1M-10S", 50000},
        DurationCase{"BelowAMillisecondStaysPositive", "PT0.0001S", 1},
        DurationCase{"Zero", "PT0S", 0}, DurationCase{"NoPart", "P", {}},
        DurationCase{"EmptyTime", "P1DT", {}}, DurationCase{"TimeWithoutT", "P5S", {}},
        DurationCase{"FractionOnMinutes", "PT1.5M", {}}, DurationCase{"OutOfOrder", "PT1S1M", {}},
        DurationCase{"TenFractionDigits", "PT0.0000000001S", {}},
        DurationCase{"Overflow", "P999999999999999999D", {}}, DurationCase{"Plain", "10s", {}},
        DurationCase{"Empty", "", {}}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace kelpforge::core::util
