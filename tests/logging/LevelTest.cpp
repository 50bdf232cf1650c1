#include "logging/Level.hpp"
#include "core/lang/Errors.hpp"

#include <gtest/gtest.h>

namespace kelpforge::logging {
namespace {

TEST(LevelTest, ParsesNamesAndNumbers) {
    EXPECT_EQ(Level::parse("WARNING").value(), 900);
    EXPECT_EQ(Level::parse("900").name(), "WARNING");
    Level custom = Level::parse("850");
    EXPECT_EQ(custom.name(), "850");
    EXPECT_EQ(custom.value(), 850);
}

TEST(LevelTest, RefusesLowerCaseNames) {
    try {
        Level::parse("warning");
        FAIL() << "expected an error";
    } catch (const core::lang::InvalidArgumentError& e) {
        EXPECT_STREQ(e.what(), "Bad level \"warning\"");
    }
}

} // namespace
} // namespace kelpforge::logging
