/*
 * Checks what the built program logs, where it goes and in which form, by starting it with handler
 * and formatter settings on the command line. Most tests pass a command that doesn't exist, which
 * gives a known warning plus the help output without needing a recipe. The captured streams are
 * then compared as text, by regular expression or as parsed JSON. The file handler test instead
 * reads the log files from the runner's home and uses DateTimes to work out their names.
 */
#include "logging/DateTimes.hpp"
#include "support/ProgramRunner.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

namespace kelpforge::e2e {
namespace {

using RunResult = support::ProgramRun;

// Runs the built tool as a user would, in a private home and working folder.
class CommandLineLoggingTest : public ::testing::Test {
protected:
    RunResult run(const std::string& arguments) { return runner_.run(arguments); }
    const std::filesystem::path& home() const { return runner_.home(); }

    support::ProgramRunner runner_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

// An unknown command isn't a failure: the status is 0 and the help goes to standard output.
// regex_match must cover the whole text, so standard error holds this one line and nothing else.
TEST_F(CommandLineLoggingTest, UnknownCommandWarnsOnStandardErrorInTheInlineLine) {
    RunResult r = run("nosuchcommand");
    EXPECT_EQ(r.status, 0);
    std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[WARNING\]\[io\.tavoro\.kelpforge\.core\.KelpForge\] No command found for args: \[nosuchcommand\]\n)");
    EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
    EXPECT_NE(r.out.find("[INFO][io.tavoro.kelpforge.core.command.impl.HelpCommand]"),
              std::string::npos);
}

// Recipe text that would clear the screen, set the terminal's title or rewrite the line reaches
// the console spelled out, in the log and in the failure the launcher prints.
TEST_F(CommandLineLoggingTest, ControlCharactersOfARecipeReachTheConsoleEscaped) {
    runner_.write("bundle/kelpforge/manifest.json",
                  R"({"alveoli":[{"name":"shop","descriptors":[{"name":"a\u001b[2J)"
                  R"(\u001b]0;t\u0007\rb"}]}]})");
    RunResult r = run("process --from bundle --alveolus shop --kelpforge.kube.verbose true");
    EXPECT_EQ(r.status, 1) << r.err;
    for (char control : {'\x1b', '\a', '\r'}) {
        EXPECT_EQ((r.out + r.err).find(control), std::string::npos) << r.out << r.err;
    }
    EXPECT_NE(r.err.find("a\\u001B[2J\\u001B]0;t\\u0007\\u000Db"), std::string::npos) << r.err;
}

TEST_F(CommandLineLoggingTest, JsonOnStandardOutputOnly) {
    RunResult r = run("nosuchcommand -D.handlers=stdout -Dstdout.formatter=json");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::istringstream lines(r.out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        // rfind with position 0 only tries the start of the line, so this is a prefix test.
        EXPECT_EQ(line.rfind("{\"timestamp\":\"", 0), 0u) << line;
        EXPECT_EQ(line.back(), '}');
        ++count;
    }
    // The warning and the help output must both arrive as JSON lines. The search below matches raw
    // text, so it also fixes the order of the fields.
    EXPECT_GE(count, 2);
    EXPECT_NE(r.out.find("\"level\":\"WARNING\",\"logger\":\"io.tavoro.kelpforge.core.KelpForge\","
                         "\"message\":\"No command found for args: [nosuchcommand]\"}"),
              std::string::npos);
}

TEST_F(CommandLineLoggingTest, JsonLinesParseWhateverBytesTheArgumentsHold) {
    // The shell's printf turns octal 351 into the single byte E9, which isn't valid UTF-8 on its
    // own. The formatter must replace it with U+FFFD, the bytes EF BF BD sought below, or the JSON
    // parser would reject the line.
    RunResult r = run("\"$(printf 'caf\\351')\" -D.handlers=stdout -Dstdout.formatter=json");
    EXPECT_EQ(r.status, 0);
    std::istringstream lines(r.out);
    std::string line;
    std::vector<std::string> messages;
    while (std::getline(lines, line)) {
        // Catching here reports each bad line and lets the loop go on to the rest.
        try {
            messages.push_back(nlohmann::json::parse(line).value("message", ""));
        } catch (const nlohmann::json::exception& e) {
            ADD_FAILURE() << e.what() << ": " << line;
        }
    }
    EXPECT_NE(
        std::find(messages.begin(), messages.end(), "No command found for args: [caf\xef\xbf\xbd]"),
        messages.end())
        << r.out;
}

TEST_F(CommandLineLoggingTest, FileHandlerWritesTodaysFileAndTheNextIndexOnTheNextRun) {
    std::string base = (home() / "app").string();
    std::string arguments = "nosuchcommand -D.handlers=file -Dapplication.base='" + base + "'";
    RunResult first = run(arguments);
    RunResult second = run(arguments);
    // With the file handler alone, neither run may print anything to the console.
    EXPECT_EQ(first.out + first.err + second.out + second.err, "");
    logging::CivilTime today = logging::DateTimes::local(std::chrono::system_clock::now());
    std::string date;
    // Rebuilds the date part of the file name, padded with zeros: month 3 becomes "03".
    logging::DateTimes::appendPadded(date, today.year, 4);
    date += '-';
    logging::DateTimes::appendPadded(date, today.month, 2);
    date += '-';
    logging::DateTimes::appendPadded(date, today.day, 2);
    // The first run writes index 000 and the second 001, and each file must hold its own warning,
    // so the second run didn't just reuse the first file.
    for (const char* index : {"000", "001"}) {
        auto file = home() / "app/logs" / ("logs." + date + "." + index + ".log");
        EXPECT_NE(
            support::TemporaryFolder::read(file).find("No command found for args: [nosuchcommand]"),
            std::string::npos)
            << file;
    }
}

TEST_F(CommandLineLoggingTest, PatternFormatterFromTheCommandLine) {
    // The quotes keep the shell from reading the bars and parentheses. Comparing all of standard
    // error shows that the help output doesn't land there.
    RunResult r =
        run("nosuchcommand '-D.handlers=std' '-Dstd.formatter=pattern(%level|%logger|%message%n)'");
    EXPECT_EQ(r.err, "WARNING|io.tavoro.kelpforge.core.KelpForge|No command found for args: "
                     "[nosuchcommand]\n");
}

} // namespace
} // namespace kelpforge::e2e
