/*
 * Pins how Args turns command line words into configuration keys and how it shows those words in
 * messages. One table of cases runs through toProperties and compares the whole resulting map, a
 * second runs through shownList and compares the masked text. The single tests cover what the
 * tables cannot: the parity error, the index lookup for an option, and the JSON form of Argo CD
 * parameters with its errors.
 */
#include "core/cli/Args.hpp"
#include "core/util/Errors.hpp"

#include <gtest/gtest.h>

namespace kelpforge::core::cli {
namespace {

using Map = std::map<std::string, std::string>;

// The first argument is the command word and the rest are name and value pairs. The expected map
// is compared whole, so a surplus key fails a case just as a missing one does.
struct ArgsCase {
    std::string name;
    std::vector<std::string> arguments;
    Map expected;
};

class ArgsToPropertiesTest : public testing::TestWithParam<ArgsCase> {};

TEST_P(ArgsToPropertiesTest, ExpandsOptions) {
    const auto& c = GetParam();
    // An empty list has no front() to read, so the case "nothing" runs as the help command.
    std::string command = c.arguments.empty() ? "help" : c.arguments.front();
    EXPECT_EQ(Args::toProperties(command, c.arguments), c.expected);
}

// A short name is kept as typed and also stored under "kelpforge.<command>.". Where the name holds
// a dash, a dotted form joins each of the two: "--log-level x" for apply yields log-level,
// log.level, kelpforge.apply.log-level and kelpforge.apply.log.level. A dashed command word is
// doubled the same way, as placeholder-extract shows. The completion command is the exception: it
// keeps only the options it knows, and a last name without a value is dropped rather than refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgsToPropertiesTest,
    testing::Values(ArgsCase{"dashedOption",
                             {"apply", "--alveolus", "a", "--log-level", "x"},
                             {{"alveolus", "a"},
                              {"kelpforge.apply.alveolus", "a"},
                              {"log-level", "x"},
                              {"log.level", "x"},
                              {"kelpforge.apply.log-level", "x"},
                              {"kelpforge.apply.log.level", "x"}}},
                    ArgsCase{"withoutDashes",
                             {"apply", "alveolus", "a"},
                             {{"alveolus", "a"}, {"kelpforge.apply.alveolus", "a"}}},
                    ArgsCase{"lastRepeatWins",
                             {"apply", "--alveolus", "a", "--alveolus", "b"},
                             {{"alveolus", "b"}, {"kelpforge.apply.alveolus", "b"}}},
                    ArgsCase{"fullKeyNotPrefixedAgain",
                             {"apply", "--kelpforge.apply.alveolus", "a"},
                             {{"kelpforge.apply.alveolus", "a"}}},
                    ArgsCase{"typedKeyWinsOverExpansion",
                             {"apply", "--alveolus", "short", "--kelpforge.apply.alveolus", "full"},
                             {{"alveolus", "short"}, {"kelpforge.apply.alveolus", "full"}}},
                    ArgsCase{"dashedCommand",
                             {"placeholder-extract", "--x", "y"},
                             {{"x", "y"},
                              {"kelpforge.placeholder-extract.x", "y"},
                              {"kelpforge.placeholder.extract.x", "y"}}},
                    ArgsCase{"valueStartingWithDashes",
                             {"apply", "--alveolus", "--x"},
                             {{"alveolus", "--x"}, {"kelpforge.apply.alveolus", "--x"}}},
                    ArgsCase{"completionReadsOnlyItsOptions",
                             {"completion", "--comp-line", "a line", "--comp.point", "12",
                              "--anything", "else"},
                             {{"comp.line", "a line"}, {"comp.point", "12"}}},
                    ArgsCase{"completionFlagLast", {"completion", "--comp.point"}, {}},
                    ArgsCase{"completionUseLogger",
                             {"completion", "--useLogger", "--x"},
                             {{"kelpforge.completion.useLogger", "--x"}}},
                    ArgsCase{"helpAlone", {"help"}, {}}, ArgsCase{"nothing", {}, {}}),
    [](const auto& info) { return info.param.name; });

// The text in shown is the complete expected output, brackets included.
struct ShownCase {
    std::string name;
    std::vector<std::string> arguments;
    std::string shown;
};

class ArgsShownListTest : public testing::TestWithParam<ShownCase> {};

// Messages show what the user typed minus the values: any value may be a secret, whatever its
// option is called, and a missing value shifts every later pair.
TEST_P(ArgsShownListTest, ShowsNamesAndMasksEveryValue) {
    std::string shown = Args::shownList(GetParam().arguments, ", ", true);
    EXPECT_EQ(shown, GetParam().shown);
    // The cases feed in raw line feeds and carriage returns. They must come out as the two
    // characters \n or \r, since a real line break would let an argument begin a log line of its
    // own.
    EXPECT_EQ(shown.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(shown.find("s3cr3t"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArgsShownListTest,
    testing::Values(
        ShownCase{"plainPair", {"apply", "--alveolus", "a"}, "[apply, --alveolus, ***]"},
        ShownCase{"inlineKubeconfig",
                  {"apply", "--kelpforge.kube.kubeconfig",
                   "apiVersion: v1\nusers:\n- user:\n    token: s3cr3t\n"},
                  "[apply, --kelpforge.kube.kubeconfig, ***]"},
        ShownCase{"headers",
                  {"http", "--headers", "Authorization: Bearer s3cr3t"},
                  "[http, --headers, ***]"},
        ShownCase{"valueMissingShiftsThePairs",
                  {"apply", "--path", "--kelpforge.kube.token", "s3cr3t"},
                  "[apply, --path, --kelpforge.kube.token, ***]"},
        ShownCase{"valueInsideTheName", {"apply", "--token=s3cr3t"}, "[apply, --token=***]"},
        ShownCase{
            "nameWithoutDashesCountsAsValue", {"apply", "alveolus", "s3cr3t"}, "[apply, ***, ***]"},
        ShownCase{"lineFeedInAName",
                  {"apply", "--a\n2024-01-01T00:00:00.000Z [SEVERE][x] forged", "b"},
                  "[apply, --a\\n2024-01-01T00:00:00.000Z [SEVERE][x] forged, ***]"},
        ShownCase{"carriageReturnInTheCommandWord", {"no\rsuch"}, "[no\\rsuch]"},
        ShownCase{"nothing", {}, "[]"}),
    [](const auto& info) { return info.param.name; });

TEST(ArgsTest, WrongParityNamesTheSyntaxAndMasksEveryValue) {
    try {
        // Three words follow the command, so the last one has no partner and the pairs cannot be
        // formed.
        Args::toProperties("apply", {"apply", "--path", "--kelpforge.kube.token", "s3cr3t"});
        FAIL() << "expected a parity error";
    } catch (const util::InvalidArgumentError& e) {
        EXPECT_STREQ(e.what(),
                     "Invalid argument parity, syntax is: <command> --<arg1> <value> --<arg2> "
                     "<value> ..., got:\napply --path --kelpforge.kube.token ***");
    }
    EXPECT_THROW(Args::toProperties("help", {"help", "--command"}), util::InvalidArgumentError);
}

TEST(ArgsTest, ArgIndexFallsBackToDashedName) {
    // The result is the index of the option's name, not of its value: "--comp-point" stands at 1
    // and its value at 2.
    EXPECT_EQ(Args::getArgIndex({"c", "--comp-point", "1"}, "comp.point"), 1);
    // The dotted spelling at index 3 wins over the dashed one at 1, so the exact name is looked
    // for through the whole list before the dashed form is tried.
    EXPECT_EQ(Args::getArgIndex({"c", "--comp-point", "1", "--comp.point", "2"}, "comp.point"), 3);
    EXPECT_EQ(Args::getArgIndex({"c"}, "comp.point"), -1);
}

TEST(ArgsTest, ArgoCdParameters) {
    EXPECT_EQ(
        Args::argoCdParameters(R"([{"name":"kelpforge.apply.alveolus","string":"x","extra":1}])"),
        (Map{{"kelpforge.apply.alveolus", "x"}}));
    // An empty array and a JSON null both mean no parameters, whereas an empty text is not JSON
    // and is refused.
    EXPECT_TRUE(Args::argoCdParameters("[]").empty());
    EXPECT_TRUE(Args::argoCdParameters("null").empty());
    EXPECT_THROW(Args::argoCdParameters(""), util::InvalidArgumentError);
    // An entry needs a "string" value; one that carries an "array" is an error rather than being
    // skipped.
    EXPECT_THROW(Args::argoCdParameters(R"([{"name":"a","array":["x"]}])"),
                 util::InvalidArgumentError);
    EXPECT_THROW(Args::argoCdParameters(R"({"name":"a","string":"x"})"),
                 util::InvalidArgumentError);
    try {
        Args::argoCdParameters(R"([{"name":"a","string":"1"},{"name":"a","string":"2"}])");
        FAIL() << "expected a duplicate error";
    } catch (const util::InvalidStateError& e) {
        // The duplicate is reported by its key alone, with both values masked.
        EXPECT_STREQ(e.what(), "Duplicate key a (attempted merging values *** and ***)");
    }
    try {
        Args::argoCdParameters(R"([{"name":"kelpforge.kube.token","string":s3cr3t}])");
        FAIL() << "expected a JSON error";
    } catch (const util::InvalidArgumentError& e) {
        // Column 42 is where the unquoted word begins: the colon after "string" is the 41st
        // character. The parser's last read text would contain the value, so it is masked as well.
        EXPECT_STREQ(e.what(), "Invalid ARGOCD_APP_PARAMETERS: Invalid JSON at line 1, column 42: "
                               "syntax error while parsing value - invalid literal; last read: "
                               "'***'");
    }
}

} // namespace
} // namespace kelpforge::core::cli
