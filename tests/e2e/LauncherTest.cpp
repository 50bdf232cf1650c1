#include "support/ProgramRunner.hpp"

#include <gtest/gtest.h>

namespace kelpforge::e2e {
namespace {

using RunResult = support::ProgramRun;

// Runs the built tool with a private home folder, capturing both streams.
class LauncherTest : public testing::Test {
protected:
    RunResult run(const std::string& arguments, const std::string& environment = "") {
        return runner_.run(arguments, environment);
    }
    void write(const std::string& name, const std::string& text) { runner_.write(name, text); }

    support::ProgramRunner runner_{testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(LauncherTest, NoArgumentRunsHelp) {
    RunResult r = run("");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("help"), std::string::npos);
}

TEST_F(LauncherTest, UnknownCommandFallsBackToHelp) {
    RunResult r = run("nosuchcommand --a b");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("No command found for args: [nosuchcommand, --a, b]"), std::string::npos);
    EXPECT_FALSE(r.out.empty());
}

TEST_F(LauncherTest, FallbackWarningMasksSecrets) {
    RunResult r = run("nosuchcommand --kube-token s3cr3t");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("[nosuchcommand, --kube-token, ***]"), std::string::npos);
    EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos);
}

TEST_F(LauncherTest, ParityErrorExitsOneBeforeLookup) {
    RunResult r = run("nosuchcommand --a");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Invalid argument parity"), std::string::npos);
    EXPECT_EQ(r.err.find("No command found"), std::string::npos);
}

TEST_F(LauncherTest, ConfigFileErrors) {
    RunResult missing = run("help --config-file nothere.properties");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("nothere.properties"), std::string::npos);
    RunResult last = run("help --config-file");
    EXPECT_EQ(last.status, 1);
    RunResult lone = run("--config-file");
    EXPECT_EQ(lone.status, 0);
    EXPECT_NE(lone.err.find("No command found for args: [--config-file]"), std::string::npos);
}

TEST_F(LauncherTest, ConfigFileBeforeCommandIsLoaded) {
    write("x.properties", "kelpforge.help.args=false\n");
    EXPECT_EQ(run("--config-file x.properties help").status, 0);
    EXPECT_EQ(run("--config-file x.properties").status, 0);
}

TEST_F(LauncherTest, RcFileLevelReplacesDefaultsAndDArguments) {
    // The rc file turns the launcher's own logger off; a -D for the same key loses to it.
    write(".kelpforgerc", "io.tavoro.kelpforge.level=OFF\n");
    RunResult r = run("-Dio.tavoro.kelpforge.level=INFO nosuchcommand");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("No command found"), std::string::npos);
}

TEST_F(LauncherTest, BadRcFileStopsTheRun) {
    write(".kelpforgerc", "k=\xE9\n");
    RunResult r = run("help");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(".kelpforgerc"), std::string::npos);
}

TEST_F(LauncherTest, ArgoCdParameters) {
    EXPECT_EQ(run("help", "ARGOCD_APP_PARAMETERS=").status, 1);
    EXPECT_EQ(run("help", "ARGOCD_APP_PARAMETERS=null").status, 0);
    EXPECT_EQ(
        run("help",
            "ARGOCD_APP_PARAMETERS='[{\"name\":\"kelpforge.help.args\",\"string\":\"false\"}]'")
            .status,
        0);
    RunResult duplicate = run("help", "ARGOCD_APP_PARAMETERS='[{\"name\":\"a\",\"string\":\"1\"},{"
                                      "\"name\":\"a\",\"string\":\"2\"}]'");
    EXPECT_EQ(duplicate.status, 1);
    EXPECT_NE(duplicate.err.find("Duplicate key a (attempted merging values 1 and 2)"),
              std::string::npos);
}

TEST_F(LauncherTest, DArgumentWithoutEqualsStaysAnArgument) {
    RunResult r = run("-Dnothing");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("No command found for args: [-Dnothing]"), std::string::npos);
}

TEST_F(LauncherTest, UnclearBooleanWarnsAndTheCommandStillRuns) {
    // A boolean that is not a boolean word only warns; the command still runs.
    RunResult r = run("help --args maybe");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("kelpforge.help.args"), std::string::npos);
}

} // namespace
} // namespace kelpforge::e2e
