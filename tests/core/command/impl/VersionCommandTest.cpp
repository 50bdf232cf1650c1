/*
 * Checks the version both in process, through the command's future, and in the log line of a real
 * run.
 */
#include "core/command/impl/VersionCommand.hpp"
#include "core/command/impl/ToolRunner.hpp"

#include <gtest/gtest.h>

namespace kelpforge::core::command::impl {
namespace {

TEST(VersionCommandTest, CompletesWithTheToolVersion) {
    VersionCommand command;
    EXPECT_EQ(command.currentVersion().get(), "1.0.25");
    EXPECT_EQ(command.name(), "version");
}

TEST(VersionCommandRunTest, LogsExactlyTheVersion) {
    testing::ToolRunner tool;
    testing::ToolRun r = tool.run("version");
    ASSERT_EQ(r.status, 0) << r.all();
    // The line end belongs to the searched text, so a longer number such as 1.0.251 would not
    // match.
    EXPECT_NE(r.all().find("[INFO][io.tavoro.kelpforge.core.command.impl.VersionCommand] 1.0.25\n"),
              std::string::npos)
        << r.all();
}

} // namespace
} // namespace kelpforge::core::command::impl
