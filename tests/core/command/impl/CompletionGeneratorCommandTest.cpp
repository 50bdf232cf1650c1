/*
 * Tests bash completion on two levels. The in-process tests build a registry from a small table of
 * stub commands and one shared holder, create the completion command from it, and hand it a line
 * and a cursor position. The binary tests run the built tool through the shell in a private home
 * and compare exit status, standard output and standard error. Settings must be placed in the
 * registry's config source before the command is created. The stubs' names, options and
 * registration order feed the expected lists, so a change to a stub usually changes several cases.
 */
#include "core/command/impl/CompletionGeneratorCommand.hpp"
#include "core/command/impl/HelpCommand.hpp"
#include "core/configuration/ConfigHolder.hpp"
#include "core/configuration/ConfigSource.hpp"
#include "core/service/CompletionService.hpp"
#include "core/service/Registry.hpp"
#include "core/util/Errors.hpp"
#include "logging/TavoroLoggers.hpp"
#include "support/RecordingLogHandler.hpp"
#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace kelpforge::core::command::impl {
namespace {

namespace fs = std::filesystem;
using configuration::option;
using configuration::OptionTable;
using lang::Future;
using lang::Unit;
using Strings = std::vector<std::string>;

// Proposes alveolus names, and for any other key a text that shows it was asked.
struct Apply : CompletingExecutable {
    // Static because the registry makes the Apply instance during completion and the test has no
    // handle on it. The value outlives a test, so a test that reads it clears it first.
    static inline std::map<std::string, std::string> lastOptions;
    std::string alveolus;
    std::string from;
    static const OptionTable<Apply>& options() {
        // Built on the first call and then reused, so the returned reference stays valid for the
        // rest of the run.
        static const OptionTable<Apply> table{
            "test.Apply",
            {option(&Apply::alveolus, "alveolus", "kelpforge.apply.alveolus", "<unset>",
                    "Alveolus."),
             option(&Apply::from, "from", "kelpforge.apply.from", "<unset>", "Where from.")}};
        return table;
    }
    static constexpr std::string_view kName = "apply";
    static constexpr std::string_view kDescription = "Apply.";
    std::string name() const override { return std::string(kName); }
    std::string description() const override { return std::string(kDescription); }
    Future<Unit> execute() override { return Future<Unit>::completed({}); }
    // Returns its values whatever has been typed; narrowing them to the typed prefix is left to
    // the caller. For "my al" the request cases expect just "my alveolus" and "my al2" of these
    // five.
    Strings complete(const std::map<std::string, std::string>& options,
                     const std::string& optionName) override {
        lastOptions = options;
        if (optionName == "alveolus") {
            // Deliberately unsorted, with "other" first, so that a case can tell kept order from
            // sorted order. Two values contain a blank after "my", and two start with a two-byte
            // character, for the quoting and character counting cases.
            return {"other", "my alveolus", "my al2", "élan", "ému"};
        }
        return {"asked " + optionName};
    }
};

// The dash in the command name matters: it also sits in the long option key, while typed keys have
// their dashes turned into dots. The answer "asked ..." shows which key arrived after that
// conversion.
struct AddAlveolus : CompletingExecutable {
    std::string alveolus;
    static const OptionTable<AddAlveolus>& options() {
        static const OptionTable<AddAlveolus> table{
            "test.AddAlveolus",
            {option(&AddAlveolus::alveolus, "alveolus", "kelpforge.add-alveolus.alveolus", "web",
                    "Name.")}};
        return table;
    }
    static constexpr std::string_view kName = "add-alveolus";
    static constexpr std::string_view kDescription = "Add an alveolus.";
    std::string name() const override { return std::string(kName); }
    std::string description() const override { return std::string(kDescription); }
    Future<Unit> execute() override { return Future<Unit>::completed({}); }
    Strings complete(const std::map<std::string, std::string>&,
                     const std::string& optionName) override {
        return {"asked " + optionName};
    }
};

// Declares no options, yet its completer is still asked for "--x", which is how the failure test
// reaches the throw.
struct Failing : CompletingExecutable {
    static constexpr std::string_view kName = "failing";
    static constexpr std::string_view kDescription = "Its completer fails.";
    std::string name() const override { return std::string(kName); }
    std::string description() const override { return std::string(kDescription); }
    Future<Unit> execute() override { return Future<Unit>::completed({}); }
    Strings complete(const std::map<std::string, std::string>&, const std::string&) override {
        // Thrown directly from the call, not delivered through a future, so the test expects it to
        // come out of execute() itself.
        throw util::InvalidStateError("completer broke");
    }
};

// Supplies the names of the shared options. The values proposed for them do not come from here:
// the key kelpforge.kube.customMetadataInjectionPoint has proposals in a later test although this
// holder does not declare it.
struct KubeHolder : configuration::ConfigHolder {
    std::string api, policy, kubeconfig;
    bool dryRun = false;
    // Three keys are dotted and "kubeconfig" is not, which decides its place in the proposals: it
    // is listed with the undotted names, ahead of the dotted shared ones.
    static const OptionTable<KubeHolder>& options() {
        static const OptionTable<KubeHolder> table{
            "test.KubeHolder",
            {option(&KubeHolder::api, "api", "kelpforge.kube.api", "http://localhost:8080",
                    "The API server."),
             option(&KubeHolder::dryRun, "dryRun", "kelpforge.kube.dryRun", "false", "Dry run."),
             option(&KubeHolder::policy, "policy", "kelpforge.kube.defaultPropagationPolicy",
                    "Foreground", "Propagation."),
             option(&KubeHolder::kubeconfig, "kubeconfig", "kubeconfig", "auto", "Kubeconfig.")}};
        return table;
    }
};

// The order of the entries is visible in results: help proposes "apply" before "add-alveolus"
// because Apply is registered first, while command names after the program word come back sorted.
// A further command here would also appear in the case that lists the command names.
std::vector<service::Registration> table() {
    using service::registration::shared;
    return {shared<service::CompletionService>(service::CompletionService::kClassName),
            service::registration::command<HelpCommand>(HelpCommand::kClassName),
            service::registration::command<Apply>("test.Apply"),
            shared<KubeHolder, configuration::ConfigHolder>("test.KubeHolder"),
            service::registration::command<AddAlveolus>("test.AddAlveolus"),
            service::registration::command<Failing>("test.Failing"),
            service::registration::command<CompletionGeneratorCommand>(
                CompletionGeneratorCommand::kClassName)};
}

// Returns a running registry whose command line source holds the given properties. Commands are
// created by the tests after this returns, so their options are filled with these values in place.
std::unique_ptr<service::Registry> started(const std::map<std::string, std::string>& properties) {
    auto registry = std::make_unique<service::Registry>(table());
    registry->start();
    // Looked up after start() and dereferenced without a check, so the registry must provide this
    // source by then.
    auto* commandLine = registry->config().find<configuration::ConfigurableConfigSource>();
    for (const auto& [key, value] : properties) {
        commandLine->properties()[key] = value;
    }
    return registry;
}

struct WordsCase {
    // Becomes part of the GoogleTest test name, so it must be unique within the suite and hold
    // just letters, digits or underscores.
    std::string name;
    std::string line;
    // Value, start and end of the words in order. The value has quotes and escaping backslashes
    // removed, so its length can be smaller than end minus start.
    std::vector<std::tuple<std::string, int64_t, int64_t>> words;
};

// GoogleTest finds this by argument-dependent lookup and prints the case by its name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const WordsCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseLineTest : public testing::TestWithParam<WordsCase> {};

TEST_P(ParseLineTest, SplitsWordsWithTheirPositions) {
    std::vector<std::tuple<std::string, int64_t, int64_t>> words;
    for (const auto& word : CompletionGeneratorCommand::parseLine(GetParam().line)) {
        // Flattened into tuples, which GoogleTest can compare and print without operators on the
        // parser's own word type.
        words.emplace_back(word.value, word.start, word.end);
    }
    EXPECT_EQ(words, GetParam().words);
}

// Starts are counted back from where a word ends. A blank at 9 ends "kelpforge", so it starts at 9
// - 9 = 0. At the end of the line one more is taken off: "ap" ends at 12 and starts at 12 - 2 - 1
// = 9. A closing quote at 33 ends "my al" with start 33 - 5 = 28 and end 34. Dropped quotes and
// backslashes shift the start too: "a\"b" begins at 1, not 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseLineTest,
    testing::Values(
        WordsCase{"LastWordStartsOneEarlier", "kelpforge ap", {{"kelpforge", 0, 9}, {"ap", 9, 12}}},
        WordsCase{"BlankEndsAWord",
                  "kelpforge apply --al",
                  {{"kelpforge", 0, 9}, {"apply", 10, 15}, {"--al", 15, 20}}},
        WordsCase{
            "QuoteLeftOpenIsDropped", "kelpforge it's", {{"kelpforge", 0, 9}, {"its", 10, 14}}},
        WordsCase{"ClosingQuoteEndsTheWord",
                  "kelpforge a'b c'd",
                  {{"kelpforge", 0, 9}, {"ab c", 11, 16}, {"d", 15, 17}}},
        WordsCase{
            "QuotedBlank",
            "kelpforge apply --alveolus 'my al'",
            {{"kelpforge", 0, 9}, {"apply", 10, 15}, {"--alveolus", 16, 26}, {"my al", 28, 34}}},
        WordsCase{"EscapedBlank",
                  "kelpforge --alveolus my\\ al",
                  {{"kelpforge", 0, 9}, {"--alveolus", 10, 20}, {"my al", 21, 27}}},
        WordsCase{"EscapedQuoteAndTrailingBackslash", "a\\\"b c\\", {{"a\"b", 1, 4}, {"c", 5, 7}}},
        WordsCase{"QuoteKindSwitches", "'a\"b' c", {{"ab c", 2, 7}}},
        WordsCase{"EmptyQuotesAndBlanksGiveNothing", "  ''  \"\" ", {}},
        WordsCase{"TabIsAnOrdinaryCharacter", "a\tb c", {{"a\tb", 0, 3}, {"c", 3, 5}}},
        // Positions count characters: "é" is one, though two bytes.
        WordsCase{"MultiByteCharactersCountOnce",
                  "kelpforge éé --m",
                  {{"kelpforge", 0, 9}, {"éé", 10, 12}, {"--m", 12, 16}}}),
    [](const testing::TestParamInfo<WordsCase>& info) { return info.param.name; });

struct RequestCase {
    std::string name;
    std::string line;
    // Cursor position in characters from the start of the line, as in COMP_POINT; -1 is the
    // option's default when nothing was given.
    int64_t point;
    // Compared as a list, so the order of the proposals is checked as well as their content.
    Strings expected;
};

void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.name;
}

class CompletionRequestTest : public testing::TestWithParam<RequestCase> {};

TEST_P(CompletionRequestTest, Proposes) {
    // A fresh registry for each case, so nothing carries over between cases through it. No
    // properties are needed because the line and the cursor are passed to complete() directly.
    auto registry = started({});
    auto command = registry->create<CompletionGeneratorCommand>();
    EXPECT_EQ(command->complete(GetParam().line, GetParam().point), GetParam().expected);
}

// Undotted names come first, then the dotted ones in alphabetical order. KubeHolder declares
// dryRun before the propagation policy, so this is not its declaration order.
const Strings kApplyOptions{"--alveolus",
                            "--from",
                            "--kubeconfig",
                            "--kelpforge.kube.api",
                            "--kelpforge.kube.defaultPropagationPolicy",
                            "--kelpforge.kube.dryRun"};

// The typed prefix fits cursor - start - 1 characters. In "kelpforge ap" the last word starts at
// 9, so cursor 12 gives 12 - 9 - 1 = 2 and the prefix "ap". With " x" behind it the word starts at
// 10, the same cursor gives 1, and "a" matches add-alveolus as well. A cursor beyond the line
// proposes nothing, while an empty line still proposes the program word.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompletionRequestTest,
    testing::Values(
        RequestCase{"CommandNamesStartingWithTheWord", "kelpforge ap", 12, {"apply"}},
        RequestCase{"CommandNamesSorted",
                    "kelpforge ",
                    10,
                    {"add-alveolus", "apply", "completion", "failing", "help"}},
        RequestCase{"LastCharacterBeforeMoreTextIsNotTyped",
                    "kelpforge ap x",
                    12,
                    {"add-alveolus", "apply"}},
        RequestCase{"OpenQuoteNamesNoCommand", "kelpforge it's", 14, {}},
        RequestCase{"QuotedSecondWordNamesNoCommand", "kelpforge a'b c'd", 17, {}},
        RequestCase{"OwnOptionNamesFirstThenDottedShared", "kelpforge apply ", 16, kApplyOptions},
        RequestCase{"OptionNamesStartingWithTheWord", "kelpforge apply --al", 20, {"--alveolus"}},
        RequestCase{"OptionTypedInFullIsNotProposedAgain", "kelpforge apply --alveolus", 26, {}},
        RequestCase{"DashedFormOfATypedSharedKeyCountsAsUsed",
                    "kelpforge apply --kelpforge-kube-api x --kelpforge.kube.",
                    56,
                    {"--kelpforge.kube.defaultPropagationPolicy", "--kelpforge.kube.dryRun"}},
        RequestCase{
            "CommandsWithoutSharedOptions", "kelpforge add-alveolus --", 25, {"--alveolus"}},
        RequestCase{"QuotedValueGoesToTheCompleter",
                    "kelpforge apply --alveolus 'my al'",
                    34,
                    {"my alveolus", "my al2"}},
        RequestCase{"EscapedBlankIsPartOfTheValue",
                    "kelpforge apply --alveolus my\\ al",
                    33,
                    {"my alveolus", "my al2"}},
        RequestCase{"CompleterOrderIsKept",
                    "kelpforge apply --alveolus ",
                    27,
                    {"other", "my alveolus", "my al2", "élan", "ému"}},
        RequestCase{
            "LongOwnKeyReduces", "kelpforge apply --kelpforge.apply.from ", 39, {"asked from"}},
        RequestCase{"DashedCommandKeepsItsLongKeyWhole",
                    "kelpforge add-alveolus --kelpforge.add-alveolus.alveolus ",
                    57,
                    {"asked kelpforge.add.alveolus.alveolus"}},
        RequestCase{
            "DashedCommandShortKey", "kelpforge add-alveolus --alveolus ", 34, {"asked alveolus"}},
        RequestCase{"SharedBooleanFromTheTable",
                    "kelpforge apply --kelpforge.kube.dryRun ",
                    40,
                    {"true", "false"}},
        RequestCase{"DashedSharedKeyFromTheTable",
                    "kelpforge apply --kelpforge-kube-dryRun ",
                    40,
                    {"true", "false"}},
        RequestCase{"SharedEnumerationInTableOrder",
                    "kelpforge apply --kelpforge.kube.defaultPropagationPolicy ",
                    58,
                    {"Orphan", "Foreground", "Background"}},
        RequestCase{"SharedValuesFilteredByPrefix",
                    "kelpforge apply --kelpforge.kube.defaultPropagationPolicy F",
                    59,
                    {"Foreground"}},
        // A shared key without table values never reaches the command's completer.
        RequestCase{"SharedKeyWithoutValues", "kelpforge apply --kelpforge.kube.api ", 37, {}},
        RequestCase{"HelpProposesCommandsInModelOrder",
                    "kelpforge help --command a",
                    26,
                    {"apply", "add-alveolus"}},
        RequestCase{"HelpBooleans", "kelpforge help --args ", 22, {"true", "false"}},
        RequestCase{"ProgramWordWhateverTheLineSays", "kelp help", 4, {"kelpforge"}},
        RequestCase{"ProgramWordAtTheStart", "kelpforge", 0, {"kelpforge"}},
        RequestCase{"ProgramWordMustMatch", "./kf help", 2, {}},
        RequestCase{"UnknownCommandHasNoOptionNames", "kelpforge nosuch --", 19, {}},
        RequestCase{"UnknownCommandHasNoValues", "kelpforge nosuch --x ", 21, {}},
        RequestCase{"NoVariables", "<unset>", -1, {}},
        RequestCase{"CursorPastTheEnd", "kelpforge he", 40, {}},
        RequestCase{"EmptyLine", "", 0, {"kelpforge"}},
        // "kelpforge apply --alveolus " is 27 characters: the cursor after "ém" is at 29.
        RequestCase{"CursorCountsCharactersNotBytes",
                    "kelpforge apply --alveolus ém x",
                    29,
                    {"élan", "ému"}}),
    [](const testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

TEST(CompletionGeneratorCommandTest, CompleterGetsTheOptionsTypedSoFar) {
    auto registry = started({});
    auto command = registry->create<CompletionGeneratorCommand>();
    // Empties what earlier cases left behind, so the check below cannot pass on old values.
    Apply::lastOptions.clear();
    command->complete("kelpforge apply --alveolus a stray --kelpforge.apply.from b --alveolus c "
                      "--last --from ",
                      87);
    // A repeated option keeps its last value, so alveolus is "c" and not "a". "stray" follows a
    // complete pair and is skipped, and the long key is reduced to "from". "--last" takes the next
    // word as its value even though that word starts with dashes, which gives "--from"; the same
    // word is also the option being completed.
    EXPECT_EQ(Apply::lastOptions, (std::map<std::string, std::string>{
                                      {"alveolus", "c"}, {"from", "b"}, {"last", "--from"}}));
}

// Options may be typed with dots or dashes. toKey drops the leading dashes, turns the others into
// dots and removes the command's prefix if present. toPossibleKeys gives the text as typed, then
// all dots, then all dashes, keeping the two leading dashes.
TEST(CompletionGeneratorCommandTest, KeysAndTheirPossibleForms) {
    EXPECT_EQ(CompletionGeneratorCommand::toKey("--comp-line", "kelpforge.completion."),
              "comp.line");
    EXPECT_EQ(CompletionGeneratorCommand::toKey("--kelpforge.apply.alveolus", "kelpforge.apply."),
              "alveolus");
    EXPECT_EQ(CompletionGeneratorCommand::toKey("alveolus", "kelpforge.apply."), "alveolus");
    EXPECT_EQ(CompletionGeneratorCommand::toPossibleKeys("--a-b.c"),
              (Strings{"--a-b.c", "--a.b.c", "--a-b-c"}));
    EXPECT_TRUE(CompletionGeneratorCommand::isGlobalOption("kelpforge.httpclient.threads"));
    // Belongs to the http command itself; it must not be taken for a shared key just because it
    // resembles kelpforge.httpclient.
    EXPECT_FALSE(CompletionGeneratorCommand::isGlobalOption("kelpforge.http.headers"));
    EXPECT_EQ(CompletionGeneratorCommand::completeSharedOption(
                  "kelpforge.kube.customMetadataInjectionPoint"),
              (Strings{"labels", "annotations"}));
}

// Runs `body` with standard output going to a file; returns what was written.
template <class F>
std::string capturingStandardOutput(F&& body) {
    support::TemporaryFolder temporary("completion-stdout");
    fs::path file = temporary.path() / "stdout.txt";
    // Keeps the real standard output so that it can be put back. The switch is made on the
    // descriptor, so it catches output from any stream, but nothing is flushed here: text that
    // body leaves in a buffer would miss the file.
    int saved = ::dup(STDOUT_FILENO);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    // On an exception the descriptor is restored before anything else, so that GoogleTest's own
    // report reaches the real output. The file is then checked to be empty, and the exception goes
    // on to the caller's EXPECT_THROW.
    try {
        body();
    } catch (...) {
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        std::ifstream in(file);
        std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        fs::remove(file);
        EXPECT_EQ(text, "") << "written before failing";
        throw;
    }
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::ifstream in(file);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    fs::remove(file);
    return text;
}

TEST(CompletionGeneratorCommandTest, PrintsProposalsOnePerLine) {
    auto registry =
        started({{"comp.line", "kelpforge apply --kelpforge.kube.dryRun "}, {"comp.point", "40"}});
    auto command = registry->create<CompletionGeneratorCommand>();
    // The returned future must already be done, since the output is read as soon as body returns.
    EXPECT_EQ(capturingStandardOutput([&] { EXPECT_TRUE(command->execute().isDone()); }),
              "true\nfalse\n");
}

TEST(CompletionGeneratorCommandTest, FailingCompleterFailsTheCommandAndPrintsNothing) {
    auto registry = started({{"comp.line", "kelpforge failing --x "}, {"comp.point", "22"}});
    auto command = registry->create<CompletionGeneratorCommand>();
    // Two checks in one: the exception has to pass through, and the helper reports a failure if a
    // proposal was printed before it.
    EXPECT_THROW(capturingStandardOutput([&] { command->execute(); }), util::InvalidStateError);
}

// No line or cursor is set, so there is nothing to propose. The logger still gets one record with
// an empty text, the counterpart of the single empty line on standard output.
TEST(CompletionGeneratorCommandTest, WithUseLoggerNoProposalIsOneEmptyInfoMessage) {
    auto logger = logging::TavoroLoggers::getLogger(CompletionGeneratorCommand::kClassName);
    auto handler = std::make_shared<support::RecordingLogHandler>();
    // The logger is looked up by name and shared with the rest of the process, so its setting is
    // remembered and put back. Parent handlers are switched off meanwhile to keep the record from
    // being written elsewhere too.
    bool useParent = logger->getUseParentHandlers();
    logger->addHandler(handler);
    logger->setUseParentHandlers(false);
    auto registry = started({{"kelpforge.completion.useLogger", "true"}});
    std::string printed =
        capturingStandardOutput([&] { registry->create<CompletionGeneratorCommand>()->execute(); });
    // Undone before the checks, because a failing ASSERT leaves the test at once and would skip
    // the clean-up.
    logger->removeHandler(handler);
    logger->setUseParentHandlers(useParent);
    EXPECT_EQ(printed, "");
    // ASSERT rather than EXPECT, since the next line reads the first record and needs it to exist.
    ASSERT_EQ(handler->records().size(), 1u);
    EXPECT_EQ(handler->records()[0].getLevel(), logging::Level::INFO);
    EXPECT_EQ(handler->messages(), (Strings{""}));
}

struct RunResult {
    int status;
    std::string out;
    std::string err;
};

// The tool as bash runs it: private home, the shell's extra words appended.
class CompletionBinaryTest : public testing::Test {
protected:
    RunResult run(const std::string& environment, const std::string& arguments) {
        return runTool(environment, "completion " + arguments);
    }

    // Runs the tool with the arguments as given. Both strings go into the shell command unquoted,
    // so callers write their own quotes, as in COMP_LINE='kelpforge he'. Each run overwrites the
    // output files of the one before.
    RunResult runTool(const std::string& environment, const std::string& arguments) {
        fs::path out = home_ / "out.txt";
        fs::path err = home_ / "err.txt";
        // The three variables are removed first so that the developer's own shell cannot influence
        // the result; assignments in environment come later in the env call and still take effect.
        // KELPFORGE_BINARY has to be a string literal, as it is joined to its neighbours at
        // compile time.
        std::string command =
            "cd '" + home_.string() +
            "' && env -u ARGOCD_APP_PARAMETERS -u COMP_LINE -u COMP_POINT HOME='" + home_.string() +
            "' " + environment + " '" KELPFORGE_BINARY "' " + arguments + " >'" + out.string() +
            "' 2>'" + err.string() + "'";
        int raw = std::system(command.c_str());
        // The raw value of system() is a wait status, so the exit code has to be extracted before
        // it can be compared with 0 or 1.
        return {WEXITSTATUS(raw), read(out), read(err)};
    }

    static std::string read(const fs::path& path) {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    support::TemporaryFolder temporary_{"completion"};
    // Must stay below temporary_: members are initialised in declaration order, and this one reads
    // the folder's path.
    fs::path home_ = temporary_.path();
};

struct BinaryCase {
    std::string name;
    std::string environment;
    std::string arguments;
    std::string out;
};

void PrintTo(const BinaryCase& c, std::ostream* os) {
    *os << c.name;
}

// Adds the parameter through WithParamInterface because the base fixture already derives from
// testing::Test; TestWithParam would bring in a second copy of it.
class CompletionBinaryCasesTest : public CompletionBinaryTest,
                                  public testing::WithParamInterface<BinaryCase> {};

TEST_P(CompletionBinaryCasesTest, PrintsTheProposals) {
    RunResult r = run(GetParam().environment, GetParam().arguments);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, GetParam().out);
    // Standard error must stay empty as well, since bash would show such text in the middle of the
    // line being edited.
    EXPECT_EQ(r.err, "");
}

// Several cases pass both variables and arguments to show which source counts. With COMP_LINE
// ending in "ht" and --comp.line ending in "he", the answer is "http", so the variables win.
// Having nothing to propose still prints one newline and exits with 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompletionBinaryCasesTest,
    testing::Values(
        BinaryCase{"FromTheShellsVariables", "COMP_LINE='kelpforge he' COMP_POINT=12",
                   "kelpforge he kelpforge", "helm\nhelp\n"},
        BinaryCase{"ByHandWithOptions", "", "--comp.line 'kelpforge he' --comp-point 12",
                   "helm\nhelp\n"},
        BinaryCase{"VariablesWinOverOptions", "COMP_LINE='kelpforge ht' COMP_POINT=12",
                   "--comp.line 'kelpforge he' --comp.point 12", "http\n"},
        BinaryCase{"NoVariablesPrintOneEmptyLine", "", "", "\n"},
        BinaryCase{"CursorPastTheEnd", "COMP_LINE='kelpforge he' COMP_POINT=99", "", "\n"},
        BinaryCase{"HttpCompleter", "COMP_LINE='kelpforge http --method P' COMP_POINT=25", "",
                   "POST\nPUT\nPATCH\n"},
        BinaryCase{"HelpCompleterListsTheCompletionCommand",
                   "COMP_LINE='kelpforge help --command co' COMP_POINT=27", "", "completion\n"},
        BinaryCase{"DashedSharedKey",
                   "COMP_LINE='kelpforge http --kelpforge-kube-defaultPropagationPolicy ' "
                   "COMP_POINT=57",
                   "", "Orphan\nForeground\nBackground\n"},
        // Character 32 is right after "--me"; as a byte offset it would fall two earlier.
        BinaryCase{"MultiByteLineCountsCharacters",
                   "COMP_LINE='kelpforge http --payload éé --me --path x' COMP_POINT=32", "",
                   "--method\n"},
        // The words bash appends are the line being edited, never settings or a file to read.
        BinaryCase{"ShellWordsSetNothingAndReadNoFile", "COMP_LINE='kelpforge he' COMP_POINT=12",
                   "kelpforge -D.level=ALL --config-file", "helm\nhelp\n"}),
    [](const testing::TestParamInfo<BinaryCase>& info) { return info.param.name; });

TEST_F(CompletionBinaryTest, UseLoggerWritesAnInfoRecordInstead) {
    RunResult r = run("", "--comp.line 'kelpforge he' --comp.point 12 --useLogger true");
    EXPECT_EQ(r.status, 0) << r.err;
    // The hidden helm is proposed too.
    EXPECT_NE(r.out.find(" [INFO][io.tavoro.kelpforge.core.command.impl.CompletionGeneratorCommand]"
                         " helm\nhelp\n"),
              std::string::npos)
        << r.out;
}

TEST_F(CompletionBinaryTest, SettingsBeforeTheCommandWordStillApply) {
    // Calls runTool directly because run() would put the command word first, and here a setting
    // has to stand before it. That setting takes effect, as the log record shows, while the -D
    // word after "completion" does not disturb the result.
    RunResult r = runTool("COMP_LINE='kelpforge he' COMP_POINT=12",
                          "-Dkelpforge.completion.useLogger=true completion -Dignored=x");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("[INFO][io.tavoro.kelpforge.core.command.impl.CompletionGeneratorCommand]"
                         " helm\nhelp\n"),
              std::string::npos)
        << r.out;
}

// Pins the wrapped help text exactly, so a changed description, default or line width shows up
// here. The defaults "<unset>" and -1 are the values the in-process case without variables passes
// by hand.
TEST_F(CompletionBinaryTest, HelpListsTheOptionsOfCompletion) {
    RunResult r = runTool("", "help --command completion --shared false");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(
        r.out.find(
            "\nKelpForge\n\n"
            "  [] completion: execute bash completion. Should be setup in your ~/.bashrc or\n"
            "        ~/.profile file to be active.\n\n"
            "    --comp.line (default: <unset>): matches bash COMP_LINE environment variable, "
            "represents the current\n"
            "          command line.\n"
            "    --comp.point (default: -1): matches bash COMP_POINT environment variable, "
            "represents the index of\n"
            "          the cursor position.\n"
            "    --useLogger (default: false): if true logger will be used instead of stdout.\n\n"),
        std::string::npos)
        << r.out;
}

// Standard output has to stay empty on failure, because bash would read what is printed there as
// proposals. The message names the option key comp.point, although the bad value came from the
// variable.
TEST_F(CompletionBinaryTest, BadCursorFailsWithTheKey) {
    RunResult r = run("COMP_LINE='kelpforge he' COMP_POINT=twelve", "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("comp.point"), std::string::npos) << r.err;
}

} // namespace
} // namespace kelpforge::core::command::impl
