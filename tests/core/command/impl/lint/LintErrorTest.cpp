/*
 * Pins down what a lint finding is made of: the number, SARIF name, text and description of its
 * level, its equality and hash, and its printed form. ContextualLintError adds an alveolus and a
 * descriptor to the level and message of LintError, so the equality test sets the two types
 * against each other. The tests share no state and can run in any order.
 */
#include "core/command/impl/lint/LintError.hpp"
#include "core/command/impl/lint/ContextualLintError.hpp"
#include "core/configuration/Conversions.hpp"

#include <gtest/gtest.h>

namespace kelpforge::core::command::impl::lint {
namespace {

using Level = LintError::LintLevel;

TEST(LintErrorTest, LevelsCarryTheirNumbersSarifNamesAndDescriptions) {
    struct Row {
        Level level;
        int number;
        const char* sarif;
        const char* name;
        const char* description;
    };
    // OFF shares the SARIF name "note" with INFO, so that name cannot be turned back into a level.
    // Its number 100 lies above the 30 of ERROR, so no other level here reaches it.
    for (const Row& row : {Row{Level::INFO, 10, "note", "INFO", "Info level"},
                           Row{Level::WARNING, 20, "warning", "WARNING", "Warning level"},
                           Row{Level::ERROR, 30, "error", "ERROR", "Error level"},
                           Row{Level::OFF, 100, "note", "OFF", "Off level"}}) {
        EXPECT_EQ(row.number, getLevel(row.level)) << row.name;
        EXPECT_EQ(row.sarif, getSarifLevel(row.level)) << row.name;
        EXPECT_EQ(row.name, toString(row.level));
        EXPECT_EQ(row.description, description(row.level)) << row.name;
    }
}

TEST(LintErrorTest, AFailLevelIsReadByItsExactNameOnly) {
    EXPECT_EQ(Level::ERROR, configuration::convert<Level>("ERROR", "kelpforge.lint.failLevel"));
    EXPECT_EQ(Level::OFF, configuration::convert<Level>("OFF", "kelpforge.lint.failLevel"));
    // Case, leading space and digits are not forgiven: each of these texts must throw instead of
    // falling back to some level.
    for (const char* text : {"error", "Error", " ERROR", "40"}) {
        EXPECT_THROW(configuration::convert<Level>(text, "kelpforge.lint.failLevel"),
                     util::InvalidArgumentError)
            << text;
    }
}

TEST(LintErrorTest, AFindingEqualsOnlyAFindingOfItsOwnTypeWithEqualFields) {
    LintError plain(Level::ERROR, "x");
    ContextualLintError contextual(Level::ERROR, "x", "demo", "web");
    EXPECT_EQ(plain, LintError(Level::ERROR, "x"));
    EXPECT_EQ(plain.hashCode(), LintError(Level::ERROR, "x").hashCode());
    EXPECT_FALSE(plain == LintError(Level::WARNING, "x"));
    EXPECT_FALSE(plain == LintError(Level::ERROR, "y"));
    // Level and message agree here, so comparing only those two would answer true. Both directions
    // are tried because equality has to be symmetric across the two types.
    EXPECT_FALSE(plain == contextual);
    EXPECT_FALSE(contextual == plain);
    EXPECT_EQ(contextual, ContextualLintError(Level::ERROR, "x", "demo", "web"));
    EXPECT_EQ(contextual.hashCode(),
              ContextualLintError(Level::ERROR, "x", "demo", "web").hashCode());
    EXPECT_FALSE(contextual == ContextualLintError(Level::ERROR, "x", "demo", "api"));
    EXPECT_FALSE(contextual == ContextualLintError(Level::ERROR, "x", "other", "web"));
}

TEST(LintErrorTest, TextForms) {
    EXPECT_EQ("LintError(level=WARNING, message=No liveness probe)",
              LintError(Level::WARNING, "No liveness probe").toString());
    EXPECT_EQ("ContextualLintError(super=LintError(level=ERROR, message=m), alveolus=demo, "
              "descriptor=web)",
              ContextualLintError(Level::ERROR, "m", "demo", "web").toString());
}

} // namespace
} // namespace kelpforge::core::command::impl::lint
