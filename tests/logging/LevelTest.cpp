/*
 * Checks how Level::parse turns text into a level and how a record's level is weighed against a
 * threshold. Parameterized suites feed tables of cases to short test bodies: accepted texts are
 * compared by name and value, refused texts by the message of the exception, and pairs of levels
 * by the result of passes. The threshold table also uses parsed levels, so it relies on parse
 * handling a number that has no name of its own.
 */
#include "logging/Level.hpp"

#include "core/util/Errors.hpp"

#include <gtest/gtest.h>

namespace kelpforge::logging {
namespace {

struct ParseCase {
    const char* label;
    const char* text;
    const char* name;
    int32_t value;
};

class LevelParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(LevelParseTest, GivesTheKnownOrNewLevel) {
    Level level = Level::parse(GetParam().text);
    EXPECT_EQ(level.name(), GetParam().name);
    EXPECT_EQ(level.value(), GetParam().value);
}

// A text may be a name or a decimal number. A number that belongs to a named level gives that
// level, so "900" comes back as WARNING; another number such as 850 gives a level named by its own
// digits. The 850 row is repeated to check that parsing it again, in the same process, gives an
// equal result.
INSTANTIATE_TEST_SUITE_P(Cases, LevelParseTest,
                         testing::Values(ParseCase{"ByName", "WARNING", "WARNING", 900},
                                         ParseCase{"ByValue", "900", "WARNING", 900},
                                         ParseCase{"ValueOfInfo", "800", "INFO", 800},
                                         ParseCase{"Off", "OFF", "OFF", INT32_MAX},
                                         ParseCase{"AllByValue", "-2147483648", "ALL", INT32_MIN},
                                         ParseCase{"UnknownValueBecomesALevel", "850", "850", 850},
                                         ParseCase{"UnknownValueAgainIsTheSame", "850", "850", 850},
                                         ParseCase{"NegativeValue", "-7", "-7", -7}),
                         [](const auto& info) { return std::string(info.param.label); });

class LevelRefusalTest : public testing::TestWithParam<const char*> {};

TEST_P(LevelRefusalTest, NamesTheBadText) {
    try {
        Level::parse(GetParam());
        // Reached only when parse returns normally; without it, a bad text that was accepted would
        // let the test pass.
        FAIL() << "expected an error";
    } catch (const core::util::InvalidArgumentError& e) {
        EXPECT_EQ(std::string(e.what()), "Bad level \"" + std::string(GetParam()) + "\"");
    }
}

// Names must match in case and without blanks, and a number must be whole and fit in int32_t:
// 2147483648 is one more than INT32_MAX.
INSTANTIATE_TEST_SUITE_P(Cases, LevelRefusalTest,
                         testing::Values("warning", "Info", "", " INFO", "LOUD", "9x", "2147483648",
                                         "1.5"),
                         [](const auto& info) {
                             // GoogleTest wants unique names made of letters, digits and
                             // underscores. Other characters become '_' and the index keeps names
                             // apart: " INFO" at index 3 becomes Text__INFO_3, and the empty text
                             // becomes Text__2.
                             std::string name;
                             for (char c : std::string(info.param)) {
                                 // The cast matters because isalnum is undefined for a negative
                                 // char.
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return "Text_" + name + "_" + std::to_string(info.index);
                         });

struct ThresholdCase {
    const char* label;
    Level record;
    Level threshold;
    bool passes;
};

class LevelThresholdTest : public testing::TestWithParam<ThresholdCase> {};

TEST_P(LevelThresholdTest, Passes) {
    EXPECT_EQ(GetParam().record.passes(GetParam().threshold), GetParam().passes);
}

// A record passes when its value is at least the threshold's: INFO (800) passes INFO but not 850,
// while WARNING (900) passes 850. OFF is the exception, since as a threshold it stops even a
// record of level OFF, whose value is equal.
INSTANTIATE_TEST_SUITE_P(
    Cases, LevelThresholdTest,
    testing::Values(ThresholdCase{"OffStopsSevere", Level::SEVERE, Level::OFF, false},
                    ThresholdCase{"OffStopsOff", Level::OFF, Level::OFF, false},
                    ThresholdCase{"AllLetsFinestThrough", Level::FINEST, Level::ALL, true},
                    ThresholdCase{"EqualPasses", Level::INFO, Level::INFO, true},
                    ThresholdCase{"BelowStops", Level::INFO, Level::WARNING, false},
                    ThresholdCase{"CustomLetsWarningThrough", Level::WARNING, Level::parse("850"),
                                  true},
                    ThresholdCase{"CustomStopsInfo", Level::INFO, Level::parse("850"), false}),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
} // namespace kelpforge::logging
