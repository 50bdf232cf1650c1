/*
 * Checks how a key is looked up through a stack of configuration sources, and how the text that is
 * found becomes typed struct members. Tests that need the whole stack build it with layered() and
 * keep a pointer to the command-line source, so they can edit its properties before or after the
 * Config exists. Values set late are still seen, while the order of the sources is settled when
 * the Config is built. Overlay values belong to one thread and last only as long as the
 * withContext call that sets them.
 */
#include "core/configuration/Config.hpp"
#include "core/configuration/Option.hpp"
#include "core/configuration/process/ProcessSettings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelpforge::core::configuration {
namespace {

using Map = std::map<std::string, std::string>;

// In-memory source that matches keys exactly, with none of the name folding that the environment
// source does.
class FixedSource : public ConfigSource {
public:
    FixedSource(std::string name, Map entries)
        : name_(std::move(name)), entries_(std::move(entries)) {}
    std::string getName() const override { return name_; }
    Map getProperties() const override { return entries_; }
    std::optional<std::string> getValue(const std::string& key) const override {
        auto it = entries_.find(key);
        return it == entries_.end() ? std::nullopt : std::optional(it->second);
    }

private:
    std::string name_;
    Map entries_;
};

// The order of this list is not the priority, because Config sorts its sources by ordinal. The cli
// pointer is shared with the caller, so edits made to its properties afterwards are visible
// through the Config.
std::shared_ptr<Config> layered(Map settings, Map env,
                                std::shared_ptr<ConfigurableConfigSource> cli) {
    return std::make_shared<Config>(std::vector<std::shared_ptr<ConfigSource>>{
        std::make_shared<ThreadLocalConfigSource>(), cli,
        std::make_shared<EnvironmentConfigSource>(std::move(env)),
        std::make_shared<FixedSource>("system-properties", std::move(settings))});
}

TEST(ConfigTest, LayersByPriority) {
    auto cli = std::make_shared<ConfigurableConfigSource>();
    cli->properties()["kelpforge.apply.alveolus"] = "cli";
    // The fixed source takes the default ordinal; give the settings a real one.
    auto config = std::make_shared<Config>(std::vector<std::shared_ptr<ConfigSource>>{
        std::make_shared<ThreadLocalConfigSource>(), cli,
        std::make_shared<EnvironmentConfigSource>(Map{{"KELPFORGE_APPLY_ALVEOLUS", "env"}})});
    // The sources were handed over as overlay, command line, environment and come back reversed,
    // highest priority first. The first one holding the key answers, so "env" hides "cli".
    EXPECT_EQ(config->getValue("kelpforge.apply.alveolus"), "env");
    EXPECT_EQ(config->sources().front()->getName(), "system_env");
    EXPECT_EQ(config->sources()[1]->getName(), "ConfigurableConfigSource");
    EXPECT_EQ(config->sources()[2]->getName(), "thread-local");
}

TEST(ConfigTest, EnvironmentLookupForms) {
    EnvironmentConfigSource env(
        Map{{"COMP_POINT", "3"}, {"kelpforge_apply_alveolus", "lower"}, {"My-Key", "odd"}});
    // Three fallbacks, one per entry: the upper-case form COMP_POINT, then the lower-case form
    // kelpforge_apply_alveolus, then a match that ignores case and punctuation, which is how
    // "my.key" reaches "My-Key".
    EXPECT_EQ(env.getValue("comp.point"), "3");
    EXPECT_EQ(env.getValue("kelpforge.apply.alveolus"), "lower");
    EXPECT_EQ(env.getValue("my.key"), "odd");
    EXPECT_EQ(env.getValue("absent"), std::nullopt);
}

// The process environment as it was when the source was made: later changes do not reach it.
TEST(ConfigTest, EnvironmentSourceKeepsWhatItRead) {
    ::setenv("KELPFORGE_CONFIG_TEST_SNAPSHOT", "first", 1);
    // Must be built between the two groups of setenv calls, since the test depends on which values
    // existed at this moment.
    EnvironmentConfigSource env;
    ::setenv("KELPFORGE_CONFIG_TEST_SNAPSHOT", "second", 1);
    ::setenv("KELPFORGE_CONFIG_TEST_LATER", "later", 1);
    EXPECT_EQ(env.getValue("kelpforge.config.test.snapshot"), "first");
    EXPECT_EQ(env.getValue("kelpforge.config.test.later"), std::nullopt);
    // getProperties keeps the environment's own spelling, so these keys are upper case where
    // getValue also took the dotted form. The absent name is checked with count because operator[]
    // would insert it.
    auto properties = env.getProperties();
    EXPECT_EQ(properties["KELPFORGE_CONFIG_TEST_SNAPSHOT"], "first");
    EXPECT_EQ(properties.count("KELPFORGE_CONFIG_TEST_LATER"), 0U);
    ::unsetenv("KELPFORGE_CONFIG_TEST_SNAPSHOT");
    ::unsetenv("KELPFORGE_CONFIG_TEST_LATER");
    EXPECT_EQ(env.getValue("KELPFORGE_CONFIG_TEST_SNAPSHOT"), "first");
}

// A name is found through its normalised upper-case form first: names that share it, or that
// are a prefix of one another, must still give what the four lookups give.
TEST(ConfigTest, EnvironmentNamesThatNormaliseAlike) {
    EnvironmentConfigSource env(Map{{"A-B", "dash"},
                                    {"A_B", "underscore"},
                                    {"a.b", "dot"},
                                    {"KELPFORGE", "short"},
                                    {"KELPFORGE_X", "long"},
                                    {"Z~", "tilde"},
                                    {"X.Y", "upper dot"},
                                    {"x-y", "lower dash"}});
    // "A-B", "A_B" and "a.b" all normalise to A_B, so an exact name has to win first: "a.b" gives
    // "dot". "a-b" has no exact entry and falls to A_B, "underscore". For "x:y" neither X_Y nor
    // x_y exists, so the scan of normalised names decides, and "X.Y" comes before "x-y" in the
    // map's byte order. "kelpforge." and "kelpforg" show that neither a longer nor a shorter name
    // counts as a match.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"a.b", "dot"},
        {"A-B", "dash"},
        {"a-b", "underscore"},
        {"a~b", "underscore"},
        {"kelpforge", "short"},
        {"kelpforge.x", "long"},
        {"kelpforge.", std::nullopt},
        {"kelpforg", std::nullopt},
        {"z.", "tilde"},
        {"x:y", "upper dot"},
        {"", std::nullopt},
        {"\xC3\xA9", std::nullopt}};
    for (const auto& [key, expected] : cases) {
        EXPECT_EQ(env.getValue(key), expected) << key;
    }
}

// Runs the overlay through nesting, a second thread and an exception. After each of these the
// outer state must be back.
TEST(ConfigTest, CommandLineWinsOverOverlayAndOverlayIsPerThread) {
    auto cli = std::make_shared<ConfigurableConfigSource>();
    auto config = layered({}, {}, cli);
    cli->properties()["both"] = "cli";
    ThreadLocalConfigSource::withContext(Map{{"both", "overlay"}, {"only", "overlay"}}, [&] {
        EXPECT_EQ(config->getValue("both"), "cli");
        EXPECT_EQ(config->getValue("only"), "overlay");
        // The second thread has no overlay of its own and sees nothing. It is joined at once
        // because its lambda borrows config by reference, and destroying a joinable std::thread
        // ends the process.
        std::thread other([&] { EXPECT_EQ(config->getValue("only"), std::nullopt); });
        other.join();
        // The inner context hides the outer value of "only". When it returns, the outer value is
        // visible again.
        ThreadLocalConfigSource::withContext(Map{{"only", "inner"}},
                                             [&] { EXPECT_EQ(config->getValue("only"), "inner"); });
        EXPECT_EQ(config->getValue("only"), "overlay");
    });
    EXPECT_EQ(config->getValue("only"), std::nullopt);
    // Leaving by exception must also drop the overlay, otherwise "x" would leak into later lookups
    // on this thread.
    EXPECT_THROW(ThreadLocalConfigSource::withContext(
                     Map{{"only", "x"}}, []() -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_EQ(config->getValue("only"), std::nullopt);
}

// The ordinal is read once, while the sources are sorted. The 1000 set afterwards does not lift
// the command line above the environment, although "x" itself is still looked up live.
TEST(ConfigTest, OrdinalOfCommandLineIsFixedWhenSorted) {
    auto cli = std::make_shared<ConfigurableConfigSource>();
    auto config = layered({}, {{"x", "env"}}, cli);
    cli->properties()["config_ordinal"] = "1000";
    cli->properties()["x"] = "cli";
    EXPECT_EQ(config->getValue("x"), "env");
}

enum class Mode { Fast, Slow };

} // namespace

// An explicit specialisation has to sit in a namespace that encloses the primary template, so the
// unnamed namespace is closed before this and reopened after it.
template <>
struct EnumNames<Mode> {
    static constexpr std::pair<std::string_view, Mode> kNames[] = {{"Fast", Mode::Fast},
                                                                   {"Slow", Mode::Slow}};
};

namespace {

struct Typed {
    std::string text;
    bool flag = false;
    int32_t count = 0;
    int64_t big = 0;
    std::vector<std::string> list;
    Mode mode = Mode::Fast;
};

TEST(ConfigTest, ConvertsToMemberTypes) {
    EXPECT_TRUE(convert<bool>("yes", "k"));
    EXPECT_TRUE(convert<bool>("OUI", "k"));
    // Unrecognised text converts to false and does not throw, unlike the numeric and enum
    // conversions below.
    EXPECT_FALSE(convert<bool>("enabled", "k"));
    EXPECT_EQ(convert<int32_t>("-12", "k"), -12);
    EXPECT_EQ(convert<int32_t>("+7", "k"), 7);
    EXPECT_THROW(convert<int32_t>("1.5", "k"), util::InvalidArgumentError);
    // 99999999999 exceeds the int32_t maximum of 2147483647 and is refused, not wrapped; the same
    // text fits int64_t.
    EXPECT_THROW(convert<int32_t>("99999999999", "k"), util::InvalidArgumentError);
    EXPECT_EQ(convert<int64_t>("99999999999", "k"), 99999999999LL);
    // Items are trimmed and empty ones dropped, and an escaped comma stays inside its item, giving
    // three items. The parentheses around the expected vector keep its commas from splitting the
    // macro arguments.
    EXPECT_EQ(convert<std::vector<std::string>>("a, b,,c\\,d", "k"),
              (std::vector<std::string>{"a", "b", "c,d"}));
    EXPECT_EQ(convert<Mode>("Slow", "k"), Mode::Slow);
    EXPECT_THROW(convert<Mode>("slow", "k"), util::InvalidArgumentError);
}

TEST(ConfigTest, OptionTableBindsValuesAndDefaults) {
    OptionTable<Typed> table{"io.tavoro.Typed",
                             {option(&Typed::text, "text", "", "dflt", "Text."),
                              option(&Typed::flag, "flag", "x.flag", "false", "Flag."),
                              option(&Typed::count, "count", "x.count", "3", "Count."),
                              option(&Typed::mode, "mode", "x.mode", "Fast", "Mode.")}};
    auto cli = std::make_shared<ConfigurableConfigSource>();
    // This key is the table's name joined to the option's name with a dot, while the other options
    // are set through their own "x." keys.
    cli->properties()["io.tavoro.Typed.text"] = "given";
    cli->properties()["x.flag"] = "on";
    cli->properties()["x.mode"] = "Slow";
    Typed typed;
    table.bind(typed, *layered({}, {}, cli));
    EXPECT_EQ(typed.text, "given");
    EXPECT_TRUE(typed.flag);
    // No source sets x.count, so the default text "3" goes through the same conversion as a
    // configured value would.
    EXPECT_EQ(typed.count, 3);
    EXPECT_EQ(typed.mode, Mode::Slow);
    cli->properties()["x.count"] = "many";
    EXPECT_THROW(table.bind(typed, *layered({}, {}, cli)), util::InvalidArgumentError);
}

} // namespace
} // namespace kelpforge::core::configuration
