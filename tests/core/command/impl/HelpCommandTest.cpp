/*
 * Checks the text that help lays out for a registry of small command types declared here, and the
 * static helpers that wrap, shorten and format that text. The registrations come from table();
 * registryWith() starts a Registry on them and fills in command-line properties, and the tests
 * then create HelpCommand from it. The option holders count their constructions in one shared
 * counter, which a test sets to zero before the run and expects to be zero afterwards. Expected
 * texts are put together from block constants, so a change of layout usually touches several
 * cases. One test runs the built program instead.
 */
#include "core/command/impl/HelpCommand.hpp"
#include "core/configuration/ConfigHolder.hpp"
#include "core/configuration/ConfigSource.hpp"
#include "core/service/CompletionService.hpp"
#include "core/service/Registry.hpp"
#include "core/util/Errors.hpp"
#include "support/ProgramRunner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace kelpforge::core::command::impl {
namespace {

using configuration::option;
using configuration::OptionTable;
using service::Registration;
using service::Registry;

// Shared by both holder types and kept across tests in the process, so a test that reads it must
// reset it first.
std::atomic<int> holdersCreated{0};

// Options and description as the shell completion command declares them.
struct CompletionLike : Executable {
    // The UNSET default appears in the help text as `<unset>`, as kCompletionBlock expects.
    std::string line;
    // Help prints the default from the option table, -1, not this initializer. A value that is no
    // number makes creating the command fail, which
    // CommandThatCannotBeCreatedFailsHelpBeforeLogging relies on.
    int32_t point = 0;
    // Its key starts with `kelpforge.completion.`, the command's own prefix, so help shortens it
    // to `--useLogger`. The two `comp.` keys lack that prefix and are printed whole.
    bool useLogger = false;
    static const OptionTable<CompletionLike>& options() {
        static const OptionTable<CompletionLike> table{
            "test.CompletionLike",
            {option(&CompletionLike::line, "line", "comp.line", std::string(UNSET),
                    "Matches bash COMP_LINE environment variable, represents the current command "
                    "line."),
             option(&CompletionLike::point, "point", "comp.point", "-1",
                    "Matches bash COMP_POINT environment variable, represents the index of the "
                    "cursor position."),
             option(&CompletionLike::useLogger, "useLogger", "kelpforge.completion.useLogger",
                    "false", "If true logger will be used instead of stdout.")}};
        return table;
    }
    // The text from the `//` line on must not reach the listing, and the first letter is lowered
    // there: the block starts with "execute bash completion" and stops after "to be active."
    static constexpr std::string_view kDescription =
        "Execute bash completion. Should be setup in your ~/.bashrc or ~/.profile file to "
        "be active.\n// end of short description\nRegister it with complete -C.";
    std::string description() const override { return std::string(kDescription); }
    lang::Future<lang::Unit> execute() override { return lang::Future<lang::Unit>::completed({}); }
    static constexpr std::string_view kName = "completion";
    std::string name() const override { return std::string(kName); }
};

// Absent from the listing, and naming it with `--command secret` yields an empty body. Completion
// of command names still proposes it.
struct Secret : Executable {
    static constexpr std::string_view kDescription = "Never listed.";
    std::string description() const override { return std::string(kDescription); }
    lang::Future<lang::Unit> execute() override { return lang::Future<lang::Unit>::completed({}); }
    static constexpr bool kHidden = true;
    bool hidden() const override { return kHidden; }
    static constexpr std::string_view kName = "secret";
    std::string name() const override { return std::string(kName); }
};

// No short-description marker: the whole text is shown, paragraphs and items kept.
struct Plain : Executable {
    static constexpr std::string_view kDescription =
        "Runs plainly.\n\nSecond paragraph with a list:\n* first item\n* second item";
    std::string description() const override { return std::string(kDescription); }
    lang::Future<lang::Unit> execute() override { return lang::Future<lang::Unit>::completed({}); }
    static constexpr std::string_view kName = "plain";
    std::string name() const override { return std::string(kName); }
};

// Has no options, and its name is a prefix of `cipher-password`. Blocks are compared as text, so
// '-' (0x2D) against ':' (0x3A) puts the longer name first.
struct Cipher : Executable {
    static constexpr std::string_view kDescription = "Cipher a value.";
    std::string description() const override { return std::string(kDescription); }
    lang::Future<lang::Unit> execute() override { return lang::Future<lang::Unit>::completed({}); }
    static constexpr std::string_view kName = "cipher";
    std::string name() const override { return std::string(kName); }
};

struct CipherPassword : Executable {
    // The empty default is still printed, as `(default: )`; an absent one would drop the
    // parentheses.
    std::string password;
    static const OptionTable<CipherPassword>& options() {
        static const OptionTable<CipherPassword> table{
            "test.CipherPassword",
            {option(&CipherPassword::password, "password", "kelpforge.cipher-password.password", "",
                    "The password to cipher.")}};
        return table;
    }
    static constexpr std::string_view kDescription = "Cipher a password.";
    std::string description() const override { return std::string(kDescription); }
    lang::Future<lang::Unit> execute() override { return lang::Future<lang::Unit>::completed({}); }
    static constexpr std::string_view kName = "cipher-password";
    std::string name() const override { return std::string(kName); }
};

// Shared-option holders; creating one would be a fault of help.
struct KubeHolder : configuration::ConfigHolder {
    std::string api;
    std::string kubeconfig;
    KubeHolder() { ++holdersCreated; }
    // Declared with kubeconfig first, yet help prints `--kelpforge.kube.api` before it: the
    // options of one holder are sorted by their line.
    static const OptionTable<KubeHolder>& options() {
        static const OptionTable<KubeHolder> table{
            "test.KubeHolder",
            {option(&KubeHolder::kubeconfig, "kubeconfig", "kubeconfig", "auto",
                    "The kubeconfig file to read."),
             option(&KubeHolder::api, "api", "kelpforge.kube.api", "https://kubernetes.default.svc",
                    "The API server.")}};
        return table;
    }
};

struct HttpHolder : configuration::ConfigHolder {
    std::string headers;
    std::string timeout;
    HttpHolder() { ++holdersCreated; }
    // The line break in the headers default has to stay on one help line, so it is printed as two
    // backslashes and an n.
    static const OptionTable<HttpHolder>& options() {
        static const OptionTable<HttpHolder> table{
            "test.HttpHolder",
            {option(&HttpHolder::timeout, "timeout", "kelpforge.httpclient.connectTimeout", "none",
                    "Connection timeout."),
             option(&HttpHolder::headers, "headers", "kelpforge.http.headers",
                    "Accept: application/json\nContent-Type: application/json",
                    "Headers sent with each request.")}};
        return table;
    }
};

// Registers T under the ConfigHolder base type, which marks its options as shared ones for help.
template <class T>
Registration holder(const char* name) {
    return service::registration::shared<T, configuration::ConfigHolder>(name);
}

std::vector<Registration> table() {
    using service::registration::command;
    // The order matters in two places: shared options follow the order of their holders here, and
    // completion of `--command` proposes the names in this order. The help listing itself is
    // sorted by text.
    return {command<HelpCommand>(HelpCommand::kClassName),
            service::registration::shared<service::CompletionService>(
                service::CompletionService::kClassName),
            holder<KubeHolder>("test.KubeHolder"),
            command<CompletionLike>("test.CompletionLike"),
            command<Secret>("test.Secret"),
            holder<HttpHolder>("test.HttpHolder"),
            command<Plain>("test.Plain"),
            command<Cipher>("test.Cipher"),
            command<CipherPassword>("test.CipherPassword")};
}

// A started registry over the test table with the given command-line properties.
std::unique_ptr<Registry> registryWith(const std::map<std::string, std::string>& properties) {
    auto registry = std::make_unique<Registry>(table());
    registry->start();
    // The source is looked up once the registry has started, and the values go in before the
    // caller creates a command, because options are bound at creation.
    auto* commandLine = registry->config().find<configuration::ConfigurableConfigSource>();
    for (const auto& [key, value] : properties) {
        commandLine->properties()[key] = value;
    }
    return registry;
}

// Wrapping counts the description and the indentation, but not the title in front. In the
// `comp.point` line the text up to "index" has 66 characters; "of" gives 66 + 1 + 2 + 10 = 79 and
// stays, while "the" gives 69 + 1 + 3 + 10 = 83 and wraps. The block ends without a line break, so
// the cases add their own.
const std::string kCompletionBlock =
    "  [] completion: execute bash completion. Should be setup in your ~/.bashrc or\n"
    "        ~/.profile file to be active.\n"
    "\n"
    "    --comp.line (default: <unset>): matches bash COMP_LINE environment variable, represents "
    "the current\n"
    "          command line.\n"
    "    --comp.point (default: -1): matches bash COMP_POINT environment variable, represents the "
    "index of\n"
    "          the cursor position.\n"
    "    --useLogger (default: false): if true logger will be used instead of stdout.";

// The `--command` description just fits: 69 characters and an indentation of 10 make 79, one below
// the limit, so one more character would wrap it.
const std::string kHelpBlock =
    "  [] help: print help for all available commands.\n"
    "\n"
    "    --args (default: true): if `false` args are not shown, enable a lighter output.\n"
    "    --command (default: <unset>): which command to show help for. If not set it will show "
    "all commands.\n"
    "    --shared (default: true): if `false` shared configuration (by all commands) is not "
    "shown.";

// Holders keep their registration order, Kube before Http, and sorting happens inside each one.
// Keys are printed whole, since they belong to no single command. The closing empty line separates
// this part from whatever follows.
const std::string kShared =
    " Shared Options:\n"
    "\n"
    "    --kelpforge.kube.api (default: https://kubernetes.default.svc): the API server.\n"
    "    --kubeconfig (default: auto): the kubeconfig file to read.\n"
    "    --kelpforge.http.headers (default: Accept: application/json\\\\nContent-Type: "
    "application/json): headers sent with each request.\n"
    "    --kelpforge.httpclient.connectTimeout (default: none): connection timeout.\n"
    "\n";

// Used with and without args shown, because Plain has no options; just the line breaks after it
// differ. Continuation lines are indented by 8.
const std::string kPlainShort = "  [] plain: runs plainly.\n"
                                "\n"
                                "        Second paragraph with a list:\n"
                                "        * first item\n"
                                "        * second item";

// The name becomes the suffix of the test name, so it must be unique and made of letters, digits
// or underscores.
struct TextCase {
    std::string name;
    std::map<std::string, std::string> properties;
    std::string expected;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// TextCase. Failures then show the case name instead of a dump of the fields.
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class HelpTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(HelpTextTest, LaysOutTheText) {
    holdersCreated = 0;
    // Properties must be in place before create(), or the command would be bound to the defaults.
    auto registry = registryWith(GetParam().properties);
    EXPECT_EQ(registry->create<HelpCommand>()->helpText(), GetParam().expected);
    EXPECT_EQ(holdersCreated.load(), 0) << "listing shared options created a holder";
}

// Naming a command removes the tool description and the "Available commands:" heading. An unknown,
// hidden or differently cased name is no error: the body is empty and its final line break
// remains. With args shown, blocks are joined by an empty line; without args by a single line
// break.
INSTANTIATE_TEST_SUITE_P(
    Cases, HelpTextTest,
    testing::Values(
        TextCase{"OneCommandWithoutShared",
                 {{"kelpforge.help.command", "completion"}, {"kelpforge.help.shared", "false"}},
                 "\nKelpForge\n\n" + kCompletionBlock + "\n"},
        TextCase{"HelpItselfWithoutShared",
                 {{"kelpforge.help.command", "help"}, {"kelpforge.help.shared", "false"}},
                 "\nKelpForge\n\n" + kHelpBlock + "\n"},
        // Blocks sort by their text, so "cipher-password: " precedes "cipher: "; a command
        // without options ends its block with a line break; the hidden one is absent.
        TextCase{"Everything",
                 {},
                 "\nKelpForge\n\n  KelpForge is a light Kubernetes package manager.\n\n" + kShared +
                     " Available commands:\n\n"
                     "  [] cipher-password: cipher a password.\n\n"
                     "    --password (default: ): the password to cipher.\n\n"
                     "  [] cipher: cipher a value.\n\n\n" +
                     kCompletionBlock + "\n\n" + kHelpBlock + "\n\n" + kPlainShort + "\n\n"},
        TextCase{"EverythingWithoutArgs",
                 {{"kelpforge.help.args", "false"}, {"kelpforge.help.shared", "false"}},
                 "\nKelpForge\n\n  KelpForge is a light Kubernetes package manager.\n\n"
                 " Available commands:\n\n"
                 "  [] cipher-password: cipher a password.\n"
                 "  [] cipher: cipher a value.\n"
                 "  [] completion: execute bash completion. Should be setup in your ~/.bashrc or\n"
                 "        ~/.profile file to be active.\n"
                 "  [] help: print help for all available commands.\n" +
                     kPlainShort + "\n"},
        TextCase{"OneCommandWithShared",
                 {{"kelpforge.help.command", "cipher"}},
                 "\nKelpForge\n\n" + kShared + "  [] cipher: cipher a value.\n\n"},
        TextCase{"UnknownCommand",
                 {{"kelpforge.help.command", "nosuch"}},
                 "\nKelpForge\n\n" + kShared + "\n"},
        TextCase{"NamedHiddenCommand",
                 {{"kelpforge.help.command", "secret"}, {"kelpforge.help.shared", "false"}},
                 "\nKelpForge\n\n\n"},
        TextCase{"NameIsCaseSensitive",
                 {{"kelpforge.help.command", "Help"}, {"kelpforge.help.shared", "false"}},
                 "\nKelpForge\n\n\n"}),
    [](const testing::TestParamInfo<TextCase>& info) { return info.param.name; });

TEST(HelpCommandTest, CommandThatCannotBeCreatedFailsHelpBeforeLogging) {
    // `comp.point` belongs to CompletionLike, so creating help itself succeeds. The error is
    // thrown by execute() directly and does not arrive through the returned future.
    auto registry = registryWith({{"comp.point", "abc"}});
    auto help = registry->create<HelpCommand>();
    EXPECT_THROW(help->execute(), util::InvalidArgumentError);
}

TEST(HelpCommandTest, ExecuteCompletesWithoutCreatingHolders) {
    holdersCreated = 0;
    auto registry = registryWith({});
    auto result = registry->create<HelpCommand>()->execute();
    // The future must already be done on return, since nothing here waits for it; error() is read
    // after that is certain.
    ASSERT_TRUE(result.isDone());
    EXPECT_EQ(result.error(), nullptr);
    EXPECT_EQ(holdersCreated.load(), 0);
}

TEST(HelpCommandTest, CompletesItsOwnOptions) {
    auto registry = registryWith({});
    auto help = registry->create<HelpCommand>();
    // The command acts as its own completer, so the addresses must be equal, not just the
    // proposals.
    EXPECT_EQ(&help->completer(), help.get());
    EXPECT_EQ(help->complete({}, "command"),
              (std::vector<std::string>{"help", "completion", "secret", "plain", "cipher",
                                        "cipher-password"}));
    EXPECT_EQ(help->complete({}, "args"), (std::vector<std::string>{"true", "false"}));
    EXPECT_EQ(help->complete({}, "shared"), (std::vector<std::string>{"true", "false"}));
    // Completion goes by the short option name; the full key is unknown to it and gives no
    // proposals.
    EXPECT_TRUE(help->complete({}, "kelpforge.help.args").empty());
}

struct ReflowCase {
    std::string name;
    std::string text;
    std::size_t indentation;
    std::string expected;
};

void PrintTo(const ReflowCase& c, std::ostream* os) {
    *os << c.name;
}

class ReflowTest : public testing::TestWithParam<ReflowCase> {};

// reflowText is static, so these cases need no registry.
TEST_P(ReflowTest, Wraps) {
    EXPECT_EQ(HelpCommand::reflowText(GetParam().text, GetParam().indentation),
              GetParam().expected);
}

const std::string k70 = std::string(70, 'a');

// The limit is reached at 80, indentation included: 70 + 1 + 2 + 8 = 81 wraps "bb". A single line
// break becomes a blank, while a double blank is kept. An item loses its own leading blanks and
// takes the given indentation. A first word of 80 characters gets a break even though nothing
// precedes it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReflowTest,
    testing::Values(
        // 70 + 1 counted, then "bbbbbbbb" (8): 8 + 71 + 0 = 79 stays; "c" reaches 80 and wraps.
        ReflowCase{"WrapsWhenTheLineReachesEighty", k70 + " bbbbbbbb c", 0, k70 + " bbbbbbbb\nc"},
        ReflowCase{"IndentationCountsAgainstTheWidth", k70 + " bb", 8, k70 + "\n        bb"},
        ReflowCase{"LineBreakInsideAParagraphIsABlank", "one\ntwo  three", 4, "one two  three"},
        ReflowCase{"EmptyLineStartsAnIndentedParagraph", "one\n\ntwo", 4, "one\n\n    two"},
        ReflowCase{"ItemStartsAnIndentedLine", "list:\n  * a\n* b", 2, "list:\n  * a\n  * b"},
        ReflowCase{"TrailingLineBreaksAreDropped", "one\n\n\n", 4, "one"},
        ReflowCase{"OverlongFirstWordStillWraps", std::string(80, 'x'), 0,
                   "\n" + std::string(80, 'x')}),
    [](const testing::TestParamInfo<ReflowCase>& info) { return info.param.name; });

TEST(HelpCommandTest, ShortDescriptionStopsAtTheMarker) {
    EXPECT_EQ(HelpCommand::shortDescription("Short.\n// end of short description\nLong."),
              "Short.");
    // The first line starting with two slashes ends the short text, whatever follows them; lines
    // before it are kept. A single slash does not count.
    EXPECT_EQ(HelpCommand::shortDescription("Short.\nMore.\n//x\n//y"), "Short.\nMore.");
    EXPECT_EQ(HelpCommand::shortDescription("No marker.\n/ not one"), "No marker.\n/ not one");
    // A marker at the very start would leave nothing: the whole text is kept.
    EXPECT_EQ(HelpCommand::shortDescription("\n// all"), "\n// all");
}

TEST(HelpCommandTest, OptionLinesSortAndShowEmptyAndAbsentDefaults) {
    using P = service::ParameterExtractor::Parameter;
    // Given as z, a, m and returned sorted. An absent default leaves out the parentheses, an empty
    // one keeps them, and a line break inside one is escaped. Lines are joined without a trailing
    // break, so an empty list gives an empty string.
    EXPECT_EQ(HelpCommand::toString({P{"--z", "", "last."}, P{"--a", std::nullopt, "first."},
                                     P{"--m", "x\ny", "middle."}}),
              "    --a: first.\n    --m (default: x\\\\ny): middle.\n    --z (default: ): last.");
    EXPECT_EQ(HelpCommand::toString({}), "");
}

// The tool as a user runs it: the text follows the log line prefix on standard output.
TEST(HelpCommandTest, BinaryPrintsTheHelpOfHelp) {
    support::ProgramRunner runner("help-command");
    support::ProgramRun run = runner.run("help --command help --shared false");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string& text = run.out;
    std::string expected = "\nKelpForge\n\n" + kHelpBlock + "\n";
    // Searched for rather than compared, because a log prefix stands in front of the text.
    auto start = text.find(expected);
    ASSERT_NE(start, std::string::npos) << text;
    // After the expected text nothing but line breaks may follow, so an extra block would fail
    // here.
    EXPECT_EQ(text.find_first_not_of("\r\n", start + expected.size()), std::string::npos) << text;
}

} // namespace
} // namespace kelpforge::core::command::impl
