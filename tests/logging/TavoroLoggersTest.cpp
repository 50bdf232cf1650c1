/*
 * Drives a logger registry through its settings and checks the levels, parents, handlers and
 * formatters that come out. Settings, or a properties file that one of them names, have to be in
 * place before the obtainLogger call that reads them. That call loads the configuration on first
 * use and creates the logger with its missing ancestors. A record then has to pass the level of
 * the logger and of each handler before a formatter writes it to one of two captured streams or a
 * file. The handler selection cases skip the loggers and call createHandler directly.
 */
#include "logging/TavoroLoggers.hpp"

#include "core/util/Errors.hpp"
#include "core/util/ThreadName.hpp"
#include "logging/InlineFormatter.hpp"
#include "logging/JsonFormatter.hpp"
#include "logging/PatternFormatter.hpp"
#include "logging/RegistryFileHandler.hpp"
#include "logging/StandardHandler.hpp"
#include "logging/StdoutHandler.hpp"
#include "support/CapturedStream.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace kelpforge::logging {
namespace {

using kelpforge::support::CapturedStream;
using kelpforge::support::ScopedSettings;
using kelpforge::support::TemporaryFolder;

using Settings = std::vector<std::pair<std::string, std::string>>;

// Holds what the suites share but does not derive from a GoogleTest class, so that plain and
// parameterized suites can both inherit it beside their own test base. GoogleTest builds a new
// object for each test, so no registry state passes from one test to the next.
class RegistryFixture {
protected:
    // May be called again within a test: a later value for the same key replaces the earlier one.
    // Loggers that already exist keep the level they were made with.
    void apply(const Settings& settings) {
        for (const auto& [key, value] : settings) {
            settings_.set(key, value);
        }
    }
    CapturedStream out_;
    CapturedStream err_;
    ScopedSettings settings_;
    // Declared last because it is built from the two streams above. Members are destroyed in
    // reverse order, so the registry goes away before the streams and the settings do.
    TavoroLoggers registry_{out_.stream(), err_.stream()};
};

// Launcher defaults: root WARNING, the program's namespace INFO.
const Settings kLauncherDefaults{{".level", "WARNING"}, {"io.tavoro.kelpforge.level", "INFO"}};

struct LevelCase {
    const char* label;
    Settings settings;
    // An empty name asks for the root logger.
    const char* logger;
    const char* level;
};

class LoggerLevelTest : public RegistryFixture, public ::testing::TestWithParam<LevelCase> {};

TEST_P(LoggerLevelTest, NearestDottedPrefixWins) {
    apply(GetParam().settings);
    auto logger = registry_.obtainLogger(GetParam().logger);
    // The level is stored in the logger itself even when no key names that logger. The assertion
    // ends the test here if it is missing, before the optional is dereferenced.
    ASSERT_TRUE(logger->getLevel().has_value());
    EXPECT_EQ(logger->getLevel()->name(), GetParam().level);
}

// For a.b.c.d the search goes through a.b.c.d.level, a.b.c.level, a.b.level and a.level, and ends
// at the root's .level; the first key found decides. Names are cut only at dots, so a.b.level says
// nothing about a.bc, which falls through to INFO. The name .x has nothing before its dot, so its
// next key is already the root's. A level may also be given as a number: 1000 is SEVERE.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoggerLevelTest,
    ::testing::Values(LevelCase{"LauncherLogger", kLauncherDefaults,
                                "io.tavoro.kelpforge.core.KelpForge", "INFO"},
                      LevelCase{"ForeignLoggerTakesRoot", kLauncherDefaults, "org.example.Foo",
                                "WARNING"},
                      LevelCase{"RootSettingBeatsBuiltInText", kLauncherDefaults, "", "WARNING"},
                      LevelCase{"BuiltInTextWithoutSettings", {}, "a.b", "INFO"},
                      LevelCase{"ParentPrefix", {{"a.b.level", "FINE"}}, "a.b.c", "FINE"},
                      LevelCase{"FarAncestorPrefix", {{"a.level", "FINE"}}, "a.b.c.d", "FINE"},
                      LevelCase{"OwnKeyBeatsParent",
                                {{"a.b.level", "FINE"}, {"a.b.c.level", "SEVERE"}},
                                "a.b.c",
                                "SEVERE"},
                      LevelCase{"PrefixCutOnlyAtDots", {{"a.b.level", "FINE"}}, "a.bc", "INFO"},
                      LevelCase{"LeadingDotName", {{".x.level", "SEVERE"}}, ".x", "SEVERE"},
                      LevelCase{"LeadingDotNameFallsToRoot", {{".level", "FINER"}}, ".x", "FINER"},
                      LevelCase{"NumericLevel", {{"n.level", "1000"}}, "n", "SEVERE"}),
    [](const auto& info) { return std::string(info.param.label); });

class RegistryTest : public RegistryFixture, public ::testing::Test {};

TEST_F(RegistryTest, NoLevelAnywhereGivesInfo) {
    TemporaryFolder dir("no-level");
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // registry opens the file.
    std::ofstream(dir.path() / "logging.properties") << "# nothing\n";
    apply({{TavoroLoggers::kConfigFileKey, (dir.path() / "logging.properties").string()}});
    EXPECT_EQ(registry_.obtainLogger("a.b.c")->getLevel()->name(), "INFO");
    EXPECT_EQ(registry_.obtainLogger("")->getLevel()->name(), "INFO");
    // A file without entries still takes the place of the built-in text. That leaves the root
    // without handlers, while the level falls back to INFO.
    EXPECT_TRUE(registry_.obtainLogger("")->getHandlers()->empty());
}

TEST_F(RegistryTest, ConfigurationFileIsReadAndProcessSettingsWin) {
    TemporaryFolder dir("file");
    std::ofstream(dir.path() / "logging.properties")
        << ".level=FINE\n.handlers=stdout\nstdout.formatter=json\nx.level=SEVERE\n";
    // x.level stands in both places, SEVERE in the file and FINEST in the process settings, and
    // the process settings must win.
    apply({{TavoroLoggers::kConfigFileKey, (dir.path() / "logging.properties").string()},
           {"x.level", "FINEST"}});
    // getProperty does not load the file by itself. The obtainLogger call on the next line does,
    // after which the same key gives json.
    EXPECT_FALSE(registry_.getProperty("stdout.formatter").has_value()) << "read before use";
    EXPECT_EQ(registry_.obtainLogger("x")->getLevel()->name(), "FINEST");
    EXPECT_EQ(registry_.getProperty("stdout.formatter").value(), "json");
    // y has no key of its own and takes FINE from the root, so the warning passes. The root's only
    // handler is stdout, which sends even a warning to standard output and leaves the error stream
    // empty.
    registry_.obtainLogger("y")->warning("to stdout as json");
    EXPECT_NE(out_.text().find("\"message\":\"to stdout as json\""), std::string::npos);
    EXPECT_EQ(err_.text(), "");
}

TEST_F(RegistryTest, MissingConfigurationFileGivesBuiltInText) {
    apply({{TavoroLoggers::kConfigFileKey, "/nonexistent/logging.properties"}});
    auto root = registry_.obtainLogger("");
    EXPECT_EQ(root->getLevel()->name(), "INFO");
    ASSERT_EQ(root->getHandlers()->size(), 1u);
    // The two casts together settle the kind: the built-in text gives the root one standard
    // handler, and it is not the stdout one.
    EXPECT_NE(dynamic_cast<StandardHandler*>(root->getHandlers()->front().get()), nullptr);
    EXPECT_EQ(dynamic_cast<StdoutHandler*>(root->getHandlers()->front().get()), nullptr);
}

TEST_F(RegistryTest, UnreadableConfigurationFailsOnceThenSettingsAlone) {
    TemporaryFolder dir("unreadable");
    // The path exists but is a directory, so reading it fails. A path that does not exist is no
    // error and brings in the built-in text instead.
    apply({{TavoroLoggers::kConfigFileKey, dir.path().string()}, {"a.level", "FINE"}});
    try {
        registry_.obtainLogger("a");
        FAIL() << "expected an error";
    } catch (const core::util::InvalidStateError& e) {
        EXPECT_NE(std::string(e.what()).find(dir.path().string()), std::string::npos);
        // The error that stopped the read must be kept as the cause, beside the path in the
        // message.
        EXPECT_TRUE(e.cause());
    }
    // The failure is reported once. From here on the registry works from the process settings
    // alone, without the built-in text, which is why the root has no handlers.
    auto logger = registry_.obtainLogger("a");
    EXPECT_EQ(logger->getLevel()->name(), "FINE");
    EXPECT_TRUE(registry_.obtainLogger("")->getHandlers()->empty());
}

TEST_F(RegistryTest, BadLevelLeavesTheLoggerUnregistered) {
    apply({{"x.level", "LOUD"}});
    try {
        registry_.obtainLogger("x");
        FAIL() << "expected an error";
    } catch (const core::util::InvalidArgumentError& e) {
        EXPECT_STREQ(e.what(), "Bad level \"LOUD\"");
    }
    // The level is parsed before the logger is registered, so a failed call leaves no half-made
    // entry behind. Once the key is corrected, the next call starts afresh and succeeds.
    EXPECT_EQ(registry_.getLoggerOrNull("x"), nullptr);
    apply({{"x.level", "FINE"}});
    EXPECT_EQ(registry_.obtainLogger("x")->getLevel()->name(), "FINE");
}

// A child takes its level from its parent's without looking its ancestors up again, but not
// once the settings have changed since the parent was made.
TEST_F(RegistryTest, ALevelSetAfterTheParentWasMadeReachesNewChildren) {
    apply({{"a.level", "FINER"}});
    EXPECT_EQ(registry_.obtainLogger("a.b")->getLevel()->name(), "FINER");
    apply({{"a.level", "FINE"}});
    // a.b still holds FINER, but a.level has changed since it was made. The new child therefore
    // goes through the keys again, finds a.level and gets FINE, and a.b.c.d after it gets the
    // same.
    EXPECT_EQ(registry_.obtainLogger("a.b.c")->getLevel()->name(), "FINE");
    EXPECT_EQ(registry_.obtainLogger("a.b.c.d")->getLevel()->name(), "FINE");
    // A changed setting does not reach back: the logger made earlier keeps its level.
    EXPECT_EQ(registry_.getLoggerOrNull("a.b")->getLevel()->name(), "FINER");
}

TEST_F(RegistryTest, CreatesAndLinksMissingParents) {
    auto logger = registry_.obtainLogger("a.b.c");
    // The parents are looked up with getLoggerOrNull, not obtainLogger, so that the test does not
    // create the very loggers it wants to find. One call for a.b.c must have made a.b, a and the
    // root.
    EXPECT_EQ(logger->getParent(), registry_.getLoggerOrNull("a.b"));
    EXPECT_EQ(registry_.getLoggerOrNull("a.b")->getParent(), registry_.getLoggerOrNull("a"));
    EXPECT_EQ(registry_.getLoggerOrNull("a")->getParent(), registry_.getLoggerOrNull(""));
    EXPECT_EQ(registry_.getLoggerOrNull("")->getParent(), nullptr);
    // Asking again returns the same object, not an equal copy.
    EXPECT_EQ(registry_.obtainLogger("a.b.c"), logger);
}

TEST_F(RegistryTest, DefaultsRouteWarningToStandardErrorAndInfoToStandardOutput) {
    apply(kLauncherDefaults);
    auto launcher = registry_.obtainLogger("io.tavoro.kelpforge.core.KelpForge");
    launcher->info("started");
    launcher->warning("careful");
    launcher->fine("hidden");
    // This name lies outside the launcher's namespace, so it takes WARNING from the root and the
    // record is dropped.
    registry_.obtainLogger("org.example.Foo")->info("foreign info is below WARNING");
    std::regex infoLine(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[INFO\]\[io\.tavoro\.kelpforge\.core\.KelpForge\] started\n)");
    // regex_match has to cover the whole text. Standard output therefore holds exactly one line,
    // which also rules out the warning, the fine record and the foreign record there.
    EXPECT_TRUE(std::regex_match(out_.text(), infoLine)) << out_.text();
    EXPECT_NE(err_.text().find(" [WARNING][io.tavoro.kelpforge.core.KelpForge] careful\n"),
              std::string::npos);
    EXPECT_EQ(err_.text().find("hidden"), std::string::npos);
}

TEST_F(RegistryTest, ParentLevelDoesNotFilterChildRecords) {
    // Only the level of the logger that was called filters a record. The warning passes INFO on
    // p.c and is then handed to p's handler, although p itself is set to SEVERE.
    apply({{"p.level", "SEVERE"}, {"p.c.level", "INFO"}, {"p.handlers", "stdout"}});
    registry_.obtainLogger("p.c")->warning("from the child");
    std::string text = out_.text();
    EXPECT_NE(text.find("from the child"), std::string::npos);
    // once through p's own handler, once through the root's
    EXPECT_NE(err_.text().find("from the child"), std::string::npos);
}

struct ParentHandlersCase {
    const char* label;
    // Without a value the key is not set at all, which is a case of its own beside true and false.
    std::optional<std::string> value;
    bool reachesRoot;
};

class UseParentHandlersTest : public RegistryFixture,
                              public ::testing::TestWithParam<ParentHandlersCase> {};

TEST_P(UseParentHandlersTest, DecidesWhetherRootHandlersSeeTheRecord) {
    if (GetParam().value) {
        apply({{"a.useParentHandlers", *GetParam().value}});
    }
    registry_.obtainLogger("a")->warning("record");
    // The logger has no handlers of its own and the root's standard handler writes warnings to the
    // error stream, so text there means that the record reached the root.
    EXPECT_EQ(err_.text().find("record") != std::string::npos, GetParam().reachesRoot);
}

// A missing key counts as true. Once the key is set, only the word true, in any case, keeps the
// link to the root's handlers; "yes" cuts it just as "false" does.
INSTANTIATE_TEST_SUITE_P(Cases, UseParentHandlersTest,
                         ::testing::Values(ParentHandlersCase{"Absent", std::nullopt, true},
                                           ParentHandlersCase{"True", "true", true},
                                           ParentHandlersCase{"TrueAnyCase", "TrUe", true},
                                           ParentHandlersCase{"Yes", "yes", false},
                                           ParentHandlersCase{"False", "false", false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(RegistryTest, NoOwnHandlersAndNoParentsPublishesNowhere) {
    apply({{"a.useParentHandlers", "false"}});
    auto logger = registry_.obtainLogger("a");
    // isLoggable looks at the level and not at the handlers, so it says yes even though no handler
    // will receive the record.
    EXPECT_TRUE(logger->isLoggable(Level::WARNING));
    logger->warning("nowhere");
    EXPECT_EQ(out_.text() + err_.text(), "");
}

TEST_F(RegistryTest, HandlerLevelDropsRecordsThatPassTheLogger) {
    // ALL lets every record through the logger, which leaves the handler's own SEVERE as the only
    // filter. A handler's keys start with its entry in the list, here std.
    apply({{".handlers", "std"}, {"std.level", "SEVERE"}, {".level", "ALL"}});
    auto logger = registry_.obtainLogger("a");
    logger->warning("dropped");
    logger->severe("kept");
    EXPECT_EQ(err_.text().find("dropped"), std::string::npos);
    EXPECT_NE(err_.text().find("kept"), std::string::npos);
}

TEST_F(RegistryTest, DisabledLevelBuildsNothing) {
    auto logger = registry_.obtainLogger("quiet");
    bool called = false;
    // The text is passed as a function, so the cost of building it arises only when the level is
    // enabled. This logger is at INFO from the built-in text, and the function must not run.
    logger->finest([&] {
        called = true;
        return std::string("never");
    });
    EXPECT_FALSE(called);
    EXPECT_FALSE(logger->isLoggable(Level::FINEST));
    EXPECT_EQ(logger->toString(), "TavoroLogger[quiet]");
}

TEST_F(RegistryTest, ErrorsAndParametersReachTheLine) {
    apply({{".handlers", "stdout"}});
    auto logger = registry_.obtainLogger("e");
    // The error goes on a line of its own under the message, as its type name and its text.
    logger->log(Level::INFO, "failed",
                std::make_exception_ptr(core::util::InvalidArgumentError("bad input")));
    // Placeholders count from 0, so {0} takes the first parameter and the line ends in "value 42".
    logger->log(Level::INFO, "value {0}", std::vector<std::string>{"42"});
    EXPECT_NE(out_.text().find("] failed\nInvalidArgumentError: bad input\n"), std::string::npos);
    EXPECT_NE(out_.text().find("] value 42\n"), std::string::npos);
}

TEST_F(RegistryTest, LoggerHandedOutBeforeResetLogsThroughTheNewState) {
    apply(
        {{"a.handlers", "stdout"}, {"a.useParentHandlers", "false"}, {"stdout.formatter", "json"}});
    auto old = registry_.obtainLogger("a");
    // The new formatter setting has no effect on the handler that already exists. It counts once
    // reset has dropped the old state and handlers are created again.
    apply({{"stdout.formatter", "inline"}});
    registry_.reset();
    old->info("after reset");
    // A JSON line would contain a brace, so finding none shows that the old handler was not used.
    EXPECT_EQ(out_.text().find('{'), std::string::npos) << out_.text();
    EXPECT_NE(out_.text().find("[INFO][a] after reset"), std::string::npos);
    EXPECT_NE(registry_.getLoggerOrNull("a"), old);
    // The old object is no longer the registered one, but live() leads from it to the logger that
    // now stands under the same name. Callers may therefore keep a logger across a reset.
    EXPECT_EQ(&old->live(), registry_.getLoggerOrNull("a").get());
}

// Records what the exit hook does to it.
class RecordingHandler : public Handler {
public:
    // Counts the calls and keeps the name of the thread it ran under, so a test can tell a second
    // close from the first.
    void close() override {
        ++closes;
        thread = core::util::ThreadName::get();
    }
    void publish(const LogRecord&) override {}
    int closes = 0;
    std::string thread;
};

TEST_F(RegistryTest, ExitHookClosesEveryHandlerOnceUnderItsName) {
    // One handler hangs on two loggers, and the hook must close it once, not once for each logger
    // that holds it. Running the hook a second time must not close it again.
    auto shared = std::make_shared<RecordingHandler>();
    registry_.obtainLogger("a")->addHandler(shared);
    registry_.obtainLogger("b")->addHandler(shared);
    registry_.runExitHook();
    registry_.runExitHook();
    EXPECT_EQ(shared->closes, 1);
    // The name is read inside close, so it has to be set while the handlers are being closed. The
    // fields are checked straight after runExitHook, which must have finished closing by the time
    // it returns.
    EXPECT_EQ(shared->thread, "io.tavoro.logging.jul.TavoroLoggers-shutdown");
}

TEST_F(RegistryTest, ExitHookClosesHandlersOfEarlierStatesToo) {
    auto early = std::make_shared<RecordingHandler>();
    // The handler is attached to a logger of the state that reset then replaces, and the new
    // logger a does not hold it. The registry has to remember it for the exit hook all the same.
    registry_.obtainLogger("a")->addHandler(early);
    registry_.reset();
    registry_.obtainLogger("a");
    registry_.runExitHook();
    // The count covers reset and the hook together, so the handler is closed once in all.
    EXPECT_EQ(early->closes, 1);
}

// What a ".handlers" entry and its keys give: the handler kind and formatter, or the error.
struct SelectionCase {
    const char* label;
    std::string entry;
    Settings settings;
    const char* kind;      // "standard", "stdout", "file" or "" when creation fails
    const char* formatter; // "inline", "pattern", "json", "json+uuid", "json-raw" ...
    const char* error;     // part of the error message when creation fails
};

class HandlerSelectionTest : public RegistryFixture,
                             public ::testing::TestWithParam<SelectionCase> {};

// Turns a formatter into the short word used in the table. For JSON the options are added: UUIDs
// on and message formatting off gives "json+uuid-raw", and plain "json" means no UUIDs and
// formatted messages.
std::string formatterKind(const Formatter& formatter) {
    if (dynamic_cast<const InlineFormatter*>(&formatter) != nullptr) {
        return "inline";
    }
    if (const auto* json = dynamic_cast<const JsonFormatter*>(&formatter)) {
        return std::string("json") + (json->isUseUUID() ? "+uuid" : "") +
               (json->isFormatMessage() ? "" : "-raw");
    }
    if (dynamic_cast<const PatternFormatter*>(&formatter) != nullptr) {
        return "pattern";
    }
    return "other";
}

TEST_P(HandlerSelectionTest, Selects) {
    apply(GetParam().settings);
    const SelectionCase& c = GetParam();
    // An empty kind marks a case in which creation must fail. The formatter field is then not
    // read.
    if (*c.kind == '\0') {
        try {
            registry_.createHandler(c.entry);
            FAIL() << "expected an error";
        } catch (const core::util::KelpforgeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        return;
    }
    auto handler = registry_.createHandler(c.entry);
    std::string kind = "other";
    // The order of the casts matters: StdoutHandler is tried before StandardHandler, so a handler
    // that passes both is reported as stdout.
    if (dynamic_cast<RegistryFileHandler*>(handler.get()) != nullptr) {
        kind = "file";
    } else if (dynamic_cast<StdoutHandler*>(handler.get()) != nullptr) {
        kind = "stdout";
    } else if (dynamic_cast<StandardHandler*>(handler.get()) != nullptr) {
        kind = "standard";
    }
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(formatterKind(*handler->getFormatter()), c.formatter);
}

// Handler names must match exactly, so Std is refused. Bare formatter keywords are trimmed and
// match in any case, but the forms with brackets need lower case: " JSON " works and
// JSON(useUUID=true) does not. Brackets also change a default: plain json formats messages, while
// json(useUUID=false) is raw because formatMessage is missing. Only the word true switches an
// option on, so formatMessage=yes stays raw. A trailing semicolon and unknown options are
// accepted; an empty list, an empty value or a repeated key is an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandlerSelectionTest,
    ::testing::Values(
        SelectionCase{"Std", "std", {}, "standard", "inline", ""},
        SelectionCase{"Standard", "standard", {}, "standard", "inline", ""},
        SelectionCase{"StandardFullName",
                      "io.tavoro.logging.jul.handler.StandardHandler",
                      {},
                      "standard",
                      "inline",
                      ""},
        SelectionCase{"Stdout", "stdout", {}, "stdout", "inline", ""},
        SelectionCase{"StdoutFullName",
                      "io.tavoro.logging.jul.handler.StdoutHandler",
                      {},
                      "stdout",
                      "inline",
                      ""},
        SelectionCase{"File", "file", {}, "file", "inline", ""},
        SelectionCase{"Local", "local", {}, "file", "inline", ""},
        SelectionCase{"FileFullName",
                      "io.tavoro.logging.jul.handler.LocalFileHandler",
                      {},
                      "file",
                      "inline",
                      ""},
        SelectionCase{"FileWithBadSetting",
                      "file",
                      {{"io.tavoro.logging.jul.handler.LocalFileHandler.limit", "abc"}},
                      "",
                      "",
                      "Bad value 'abc' for io.tavoro.logging.jul.handler.LocalFileHandler.limit"},
        SelectionCase{"PatternWrapped",
                      "std",
                      {{"std.formatter", "pattern(%level %message)"}},
                      "standard",
                      "pattern",
                      ""},
        SelectionCase{
            "PatternEmpty", "std", {{"std.formatter", "pattern()"}}, "standard", "pattern", ""},
        SelectionCase{"PatternPrefixIsCaseSensitive",
                      "std",
                      {{"std.formatter", "Pattern(%m)"}},
                      "",
                      "",
                      "No formatter kind named 'Pattern(%m)'"},
        SelectionCase{"PatternThatCannotParse",
                      "std",
                      {{"std.formatter", "pattern(%e)"}},
                      "",
                      "",
                      "Only %exception can start with %e"},
        SelectionCase{"PatternKeywordReadsItsKey",
                      "std",
                      {{"std.formatter", " PATTERN "}, {TavoroLoggers::kPatternKey, "%m%n"}},
                      "standard",
                      "pattern",
                      ""},
        SelectionCase{"PatternKeywordWithoutKey",
                      "std",
                      {{"std.formatter", "pattern"}},
                      "",
                      "",
                      "The pattern formatter needs a pattern"},
        SelectionCase{"CapitalIsNoAlias", "Std", {}, "", "", "No handler kind named 'Std'"},
        SelectionCase{"FormatterNameIsNoHandler",
                      "io.tavoro.logging.jul.formatter.JsonFormatter",
                      {},
                      "",
                      "",
                      "is a formatter kind, not a handler kind"},
        SelectionCase{
            "InlineKeyword", "std", {{"std.formatter", " Inline "}}, "standard", "inline", ""},
        SelectionCase{"JsonKeywordTrimmedAnyCase",
                      "std",
                      {{"std.formatter", " JSON "}},
                      "standard",
                      "json",
                      ""},
        SelectionCase{"FormatterByFullName",
                      "std",
                      {{"std.formatter", "io.tavoro.logging.jul.formatter.JsonFormatter"}},
                      "standard",
                      "json",
                      ""},
        SelectionCase{"JsonOptionsAnyCaseTrue",
                      "std",
                      {{"std.formatter", "json(useUUID=TRUE;formatMessage=yes)"}},
                      "standard",
                      "json+uuid-raw",
                      ""},
        SelectionCase{"JsonOptionsWithoutFormatMessageAreRaw",
                      "std",
                      {{"std.formatter", "json(useUUID=false)"}},
                      "standard",
                      "json-raw",
                      ""},
        SelectionCase{"JsonOptionsFormatMessage",
                      "std",
                      {{"std.formatter", "json(formatMessage=TRUE;)"}},
                      "standard",
                      "json",
                      ""},
        SelectionCase{"JsonOptionsUnknownIgnored",
                      "std",
                      {{"std.formatter", "json(other=1)"}},
                      "standard",
                      "json-raw",
                      ""},
        SelectionCase{"JsonDuplicateOption",
                      "std",
                      {{"std.formatter", "json(useUUID=true;useUUID=false)"}},
                      "",
                      "",
                      "Duplicate key useUUID (attempted merging values true and false)"},
        SelectionCase{"JsonEmptyOptions",
                      "std",
                      {{"std.formatter", "json()"}},
                      "",
                      "",
                      "Bad json formatter option"},
        SelectionCase{"JsonOptionWithoutValue",
                      "std",
                      {{"std.formatter", "json(useUUID=)"}},
                      "",
                      "",
                      "Bad json formatter option 'useUUID='"},
        SelectionCase{"JsonPrefixIsCaseSensitive",
                      "std",
                      {{"std.formatter", "JSON(useUUID=true)"}},
                      "",
                      "",
                      "No formatter kind named 'JSON(useUUID=true)'"},
        SelectionCase{"UnknownMapper",
                      "std",
                      {{"std.formatter", "json(customEntriesMapper= a.Mapper )"}},
                      "",
                      "",
                      "No custom entries mapper kind named 'a.Mapper'"},
        SelectionCase{"UnknownFormatter",
                      "std",
                      {{"std.formatter", "fancy"}},
                      "",
                      "",
                      "No formatter kind named 'fancy'"},
        SelectionCase{
            "BadHandlerLevel", "std", {{"std.level", "LOUD"}}, "", "", "Bad level \"LOUD\""},
        SelectionCase{"UnknownEncodingFallsBackSilently",
                      "std",
                      {{"std.encoding", "no-such-encoding"}},
                      "standard",
                      "inline",
                      ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(RegistryTest, HandlerListIsTrimmedAndEachEntryReadsItsOwnKeys) {
    // The list splits at commas into " std ", " " and " stdout". Blanks are trimmed and the empty
    // entry is skipped, which leaves two handlers in the order given.
    apply({{".handlers", " std , , stdout"}, {"stdout.formatter", "json"}});
    auto handlers = registry_.obtainLogger("")->getHandlers();
    ASSERT_EQ(handlers->size(), 2u);
    EXPECT_EQ(dynamic_cast<StdoutHandler*>((*handlers)[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<StdoutHandler*>((*handlers)[1].get()), nullptr);
    // The formatter key belongs to the stdout entry alone, so the std handler keeps the default.
    EXPECT_EQ(formatterKind(*(*handlers)[0]->getFormatter()), "inline");
    EXPECT_EQ(formatterKind(*(*handlers)[1]->getFormatter()), "json");
}

TEST_F(RegistryTest, FileHandlerSettingsComeThroughTheRegistry) {
    TemporaryFolder dir("file-settings");
    std::ofstream(dir.path() / "logging.properties")
        << ".handlers=std, file\n"
        << "file.formatter=pattern(%level %message%n)\n"
        << "io.tavoro.logging.jul.handler.LocalFileHandler.filenamePattern="
        << (dir.path() / "from-file.%s.%d.log").string() << "\n";
    // The file and the process settings both name a file pattern. The record must turn up under
    // the process one, which shows that file handlers follow the same order of precedence as
    // levels do.
    apply({{TavoroLoggers::kConfigFileKey, (dir.path() / "logging.properties").string()},
           {"io.tavoro.logging.jul.handler.LocalFileHandler.filenamePattern",
            (dir.path() / "from-setting.%d.log").string()}});
    registry_.obtainLogger("a")->info("hello");
    // The hook closes the file handler, so the record has been written out before the test opens
    // the file.
    registry_.runExitHook();
    // The %d of the pattern comes out as 0 for this first file.
    std::ifstream in(dir.path() / "from-setting.0.log");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "INFO hello\n");
    // The std entry has no formatter key and writes the same record in the inline form, untouched
    // by the pattern set for the file.
    EXPECT_NE(out_.text().find("[INFO][a] hello"), std::string::npos);
}

TEST_F(RegistryTest, UnknownEncodingWritesUtf8) {
    apply({{".handlers", "stdout"}, {"stdout.encoding", "no-such-encoding"}});
    auto root = registry_.obtainLogger("");
    // The unknown name raises no error, and the handler reports the encoding it really uses
    // instead of the one asked for.
    EXPECT_EQ(root->getHandlers()->front()->getEncoding().value(), "UTF-8");
}

TEST_F(RegistryTest, FilterNamesFailTheLogger) {
    // A filter named in the settings is refused, so the logger does not start up with its filter
    // silently left out. As with a bad level, nothing is registered under the name.
    apply({{"f.filter", "a.Filter"}});
    EXPECT_THROW(registry_.obtainLogger("f"), core::util::InvalidArgumentError);
    EXPECT_EQ(registry_.getLoggerOrNull("f"), nullptr);
}

} // namespace
} // namespace kelpforge::logging
