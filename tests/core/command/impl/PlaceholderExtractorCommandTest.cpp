/*
 * Checks how placeholders seen while descriptors are interpolated become documentation. Resolution
 * events are merged by toPlaceholders() into one entry per name, and the entries, with
 * descriptions loaded from files or the environment, are rendered as sample properties,
 * completion, doc text and Argo CD JSON. Most tests call these static functions directly on
 * hand-made events. The last one starts a full registry, runs the command on a small project and
 * checks that its listener is taken off the shared spy, after a failure too.
 */
#include "core/command/impl/PlaceholderExtractorCommand.hpp"

#include "core/command/impl/Registrations.hpp"
#include "core/http/Registrations.hpp"
#include "core/kube/Registrations.hpp"
#include "core/lang/placeholder/Registrations.hpp"
#include "core/service/Registrations.hpp"
#include "core/service/Registry.hpp"
#include "core/service/alveolus/Registrations.hpp"
#include "core/service/maven/Registrations.hpp"
#include "core/service/recipe/Registrations.hpp"
#include "core/util/Errors.hpp"
#include "support/ScopedSettings.hpp"
#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kelpforge::core::command::impl {
namespace {

using event::OnPlaceholder;
using Extractor = PlaceholderExtractorCommand;

// Shortens the events below: name, default, resolved value, and whether the value is a credential.
OnPlaceholder resolved(std::string name, std::optional<std::string> defaultValue,
                       std::optional<std::string> value, bool sensitive = false) {
    return OnPlaceholder{std::move(name), std::move(defaultValue), std::move(value), sensitive};
}

// "none" has no default, "one" a single default and a description of two lines, "two" the same
// default resolved to two values (two alveoli setting it differently).
std::vector<Extractor::Placeholder> threeKinds() {
    // The names come unsorted and repeated on purpose. The last "one" has no default and must not
    // disturb the default found by the others.
    return Extractor::toPlaceholders({
        resolved("two", "d", "v1"),
        resolved("one", "x", "x"),
        resolved("none", std::nullopt, "n"),
        resolved("two", "d", "v2"),
        resolved("one", "x", "x"),
        resolved("one", std::nullopt, "x"),
    });
}
const Extractor::Descriptions kDescriptions{{"one", "First line\nsecond line"}};

// Equal resolutions count once: "one" is seen twice with x and x and lists a single x. "two" gave
// v1 and v2, so its default d is listed twice, and with two entries the single default in the
// middle field stays empty. The resolved values themselves are not kept: the n of "none" appears
// nowhere.
TEST(PlaceholderExtractorCommandTest, MergesResolutionsByNameSortedByName) {
    std::vector<Extractor::Placeholder> expected{
        {"none", std::nullopt, {}},
        {"one", "x", {"x"}},
        {"two", std::nullopt, {"d", "d"}},
    };
    EXPECT_EQ(threeKinds(), expected);
}

TEST(PlaceholderExtractorCommandTest, SampleCompletionAndDocForNoneOneAndTwoDefaults) {
    auto placeholders = threeKinds();
    // A placeholder without a description shows its name instead. Several defaults are joined with
    // " OR ", and each line of a description gets its own "# HELP:" so that it stays a comment in
    // a properties file.
    EXPECT_EQ(Extractor::sample(placeholders, kDescriptions), "# HELP: none\n"
                                                              "# none = \n"
                                                              "\n"
                                                              "# HELP: First line\n"
                                                              "# HELP: second line\n"
                                                              "# one = x\n"
                                                              "\n"
                                                              "# HELP: two\n"
                                                              "# two = d OR d\n");
    // Completion has one line per name, so the line feed in the description becomes a space.
    EXPECT_EQ(Extractor::completion(placeholders, kDescriptions), "none = none\n"
                                                                  "one = First line second line\n"
                                                                  "two = two\n");
    std::vector<std::string> missing;
    // The star marks entries without a single default, which includes "two" although it lists d
    // twice. Names without a description are also added to missing, in the order of the entries.
    EXPECT_EQ(Extractor::formatDoc(placeholders, kDescriptions, missing), "`none`*::\n"
                                                                          "\n"
                                                                          "\n"
                                                                          "`one`::\n"
                                                                          "First line\n"
                                                                          "second line\n"
                                                                          "Default: `x`.\n"
                                                                          "\n"
                                                                          "\n"
                                                                          "`two`*::\n");
    EXPECT_EQ(missing, (std::vector<std::string>{"none", "two"}));

    // With no placeholders the first two texts are still one line feed, while the doc is empty.
    EXPECT_EQ(Extractor::sample({}, {}), "\n");
    EXPECT_EQ(Extractor::completion({}, {}), "\n");
    EXPECT_EQ(Extractor::formatDoc({}, {}, missing), "");
}

TEST(PlaceholderExtractorCommandTest, ArgoCdDeclarationsWithAndWithoutTooltip) {
    // No default gives an empty string, and several are joined with a plain comma, unlike in the
    // sample. The tooltip key is left out when there is no description, and "required" is false
    // even for "none".
    EXPECT_EQ(Extractor::argocd(threeKinds(), kDescriptions),
              R"([{"name":"none","title":"none","required":false,"string":""},)"
              R"({"name":"one","title":"one","required":false,"string":"x",)"
              R"("tooltip":"First line\nsecond line"},)"
              R"({"name":"two","title":"two","required":false,"string":"d,d"}])");
    EXPECT_EQ(Extractor::argocd({}, {}), "[]");
}

TEST(PlaceholderExtractorCommandTest, MultiLineAndJsonFileDefaultsAreShownInBlocks) {
    // In a properties file a backslash at the end of a line continues the value, so the sample can
    // be pasted with its line break.
    EXPECT_EQ(Extractor::formatSampleDefault("a\nb"), "a\\\nb");
    EXPECT_EQ(Extractor::formatDefault("motd", "a\nb"),
              "\nDefault: \n[example%collapsible]\n====\n[source]\n----\na\nb\n----\n====\n\n");
    EXPECT_EQ(
        Extractor::formatDefault("kelpforge-json-inline-file:conf.json",
                                 "{\\\"a\\\":1,\\n\\\"b\\\":\\\"\\u00e9\\\"}"),
        "\nDefault: \n[example%collapsible]\n====\n[source]\n----\n{\"a\":1,\n\"b\":\"\xc3\xa9\"}"
        "\n----\n====\n\n");
    EXPECT_EQ(Extractor::formatDefault("x", std::nullopt), "\n");
    // JSON knows no escape \q; it must raise an error and not be passed through.
    EXPECT_THROW((void)Extractor::unescapeJson("bad \\q escape"), std::exception);
}

TEST(PlaceholderExtractorCommandTest, IgnoreRulesMatchNamesAndPrefixes) {
    struct Case {
        const char* name;
        bool ignored;
    };
    // A rule that ends in ".*" is a prefix, not a regex: without these two characters "service..*"
    // leaves "service.", dot included. As a regex it would also match services.port, where the
    // first dot would stand for the s.
    const std::vector<std::string> defaults{"service..*"};
    for (auto c : {Case{"service.name", true}, Case{"service.", true}, Case{"services.port", false},
                   Case{"service", false}}) {
        EXPECT_EQ(Extractor::isIgnored(defaults, c.name), c.ignored) << c.name;
    }
    // Without the ending ".*" the whole name has to be equal.
    const std::vector<std::string> exact{"db"};
    EXPECT_TRUE(Extractor::isIgnored(exact, "db"));
    EXPECT_FALSE(Extractor::isIgnored(exact, "db.host"));
}

// The two sensitive events yield no entry, since a name such as the decipher one can itself carry
// encrypted text. Their values are then looked for in the rest: the base64 entry goes because its
// name holds s3cret, while db.password only loses its default and keeps its name.
TEST(PlaceholderExtractorCommandTest, ACredentialIsInNoTextAndADefaultHoldingOneIsDropped) {
    auto placeholders = Extractor::toPlaceholders({
        resolved("kelpforge-decipher:{{master}},{AbCd}", std::nullopt, "s3cret", true),
        resolved("master", std::nullopt, "m4ster", true),
        resolved("db.password", "s3cret", "s3cret"),
        resolved("kelpforge-base64:s3cret", std::nullopt, "czNjcmV0"),
        resolved("db.user", "admin", "admin"),
    });
    std::vector<Extractor::Placeholder> expected{{"db.password", std::nullopt, {}},
                                                 {"db.user", "admin", {"admin"}}};
    EXPECT_EQ(placeholders, expected);
    std::vector<std::string> missing;
    for (const std::string& text :
         {Extractor::sample(placeholders, {}), Extractor::completion(placeholders, {}),
          Extractor::formatDoc(placeholders, {}, missing), Extractor::argocd(placeholders, {})}) {
        // AbCd and decipher come from the name of the first event, the other two are resolved
        // values.
        for (const char* secret : {"s3cret", "m4ster", "AbCd", "decipher"}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
        }
    }
}

TEST(PlaceholderExtractorCommandTest, DescriptionsFromTheEnvironmentThenFilesLaterOnesWinning) {
    support::TemporaryFolder folder("extract-descriptions");
    auto file = folder.write("descriptions.properties", "shared=from file\nfile.only=F\n");
    ::setenv("KELPFORGE_EXTRACT_TEST_DESCRIPTIONS", "shared=from env\nenv.only=E\n", 1);
    // The list is split at commas, and blanks around an item are dropped. The empty item and the
    // file that does not exist are skipped without an error. "shared" is in both sources, and the
    // file, listed later, wins.
    auto descriptions = Extractor::loadDescriptions(" env:KELPFORGE_EXTRACT_TEST_DESCRIPTIONS , " +
                                                    file.string() + ",,missing.properties");
    ::unsetenv("KELPFORGE_EXTRACT_TEST_DESCRIPTIONS");
    EXPECT_EQ(descriptions, (Extractor::Descriptions{
                                {"env.only", "E"}, {"file.only", "F"}, {"shared", "from file"}}));

    // Unlike a missing file, an unset variable is an error, and the message repeats the item as it
    // was given.
    try {
        (void)Extractor::loadDescriptions("env:KELPFORGE_EXTRACT_TEST_UNSET");
        ADD_FAILURE() << "an unset variable is no description";
    } catch (const util::InvalidArgumentError& e) {
        EXPECT_EQ(std::string(e.what()), "Can't read 'env:KELPFORGE_EXTRACT_TEST_UNSET'");
    }
    // The bytes ff and fe never occur in UTF-8, so the file is refused as a whole.
    auto notText = folder.write("binary.properties", "key=\xff\xfe\n");
    EXPECT_THROW((void)Extractor::loadDescriptions(notText.string()), util::InvalidArgumentError);
}

} // namespace
} // namespace kelpforge::core::command::impl

namespace kelpforge::core::command::impl {
namespace {

// Joins the registration rows of the modules into the one table the registry is built from.
std::vector<service::Registration> allRows() {
    std::vector<service::Registration> table;
    for (auto rows :
         {service::registrations(), lang::placeholder::registrations(), http::registrations(),
          kube::registrations(), service::maven::registrations(), service::recipe::registrations(),
          service::alveolus::registrations(), command::impl::registrations()}) {
        // The elements of an initializer list are const and can't be moved from, so the loop takes
        // a copy of each list and moves the rows out of that.
        std::move(rows.begin(), rows.end(), std::back_inserter(table));
    }
    return table;
}

TEST(PlaceholderExtractorRunTest, TheListenerIsSetOnlyWhileTheVisitRuns) {
    support::TemporaryFolder folder("extract-run");
    // The descriptor is found in the kubernetes folder next to the manifest, so both files must
    // keep these relative places.
    folder.write("rec/kelpforge/manifest.json", R"({"alveoli": [{"name": "shop", "descriptors": [)"
                                                R"({"name": "web.yaml", "interpolate": true}]}]})");
    folder.write("rec/kelpforge/kubernetes/web.yaml", "a: {{x:-1}}\nb: {{service.name:-s}}");
    support::ScopedSettings settings;
    settings.set("kelpforge.placeholder-extract.manifest",
                 (folder.path() / "rec/kelpforge/manifest.json").string());
    settings.set("kelpforge.placeholder-extract.outputType", "FILE");
    settings.set("kelpforge.placeholder-extract.dumpLocation", (folder.path() / "out").string());
    service::Registry registry(allRows());
    registry.start();
    auto spy = registry.get<Extractor::PlaceholderSpy>();

    // get() waits for the visit to end; before that, the listener may still be set.
    registry.create<Extractor>()->execute().get();
    EXPECT_EQ(spy->getListener(), nullptr);
    // Only x is listed: service.name is in the descriptor too, but is ignored without any setting
    // that asks for it.
    EXPECT_EQ(
        support::TemporaryFolder::read(folder.path() / "out/placeholders.completion.properties"),
        "x = x\n");

    // The second run points to a manifest that does not exist, to reach the failure path.
    settings.set("kelpforge.placeholder-extract.manifest",
                 (folder.path() / "missing/kelpforge/manifest.json").string());
    registry.start();
    // The error has to arrive through the future: execute() is called outside EXPECT_THROW, so an
    // exception thrown right here would fail the test.
    auto failing = registry.create<Extractor>()->execute();
    EXPECT_THROW(failing.get(), std::exception);
    // A listener removed only on success would still be set here.
    EXPECT_EQ(spy->getListener(), nullptr);
}

} // namespace
} // namespace kelpforge::core::command::impl
