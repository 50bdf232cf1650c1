#include "core/command/impl/lint/LintCommand.hpp"
#include "core/command/impl/lint/builtin/BuiltinRules.hpp"
#include "core/json/Jsonb.hpp"
#include "core/service/Registry.hpp"
#include "core/util/Errors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelpforge::core::command::impl::lint {
namespace {

using Level = LintError::LintLevel;
using Decorated = LintCommand::DecoratedLintError;
using Rules = std::vector<std::shared_ptr<LintingCheck>>;

// A rule that only has a name and a description.
class NamedRule : public LintingCheck {
public:
    explicit NamedRule(std::string name = "custom", std::string description = "Looks.")
        : name_(std::move(name)), description_(std::move(description)) {}
    bool accept(const LintableDescriptor&) override { return true; }
    std::string description() const override { return description_; }
    std::string name() const override { return name_; }
    std::string remediation() const override { return ""; }
    // Completes at once without findings, since these tests need a rule's name and description but
    // not its verdict.
    lang::Future<std::vector<LintError>> validate(const LintableDescriptor&) override {
        return lang::Future<std::vector<LintError>>::completed({});
    }

private:
    std::string name_;
    std::string description_;
};

std::shared_ptr<LintingCheck> rule(const std::string& name, const std::string& description = "d") {
    return std::make_shared<NamedRule>(name, description);
}

// The location "shop" and the remediation are fixed. The defaults allow two calls to differ in
// just the part a test is about.
Decorated finding(Level level, const std::string& message, const std::string& descriptor = "web",
                  const std::string& ruleName = "no-latest") {
    return {std::make_shared<const LintError>(level, message), "shop", descriptor, "Fix it.",
            ruleName};
}

// Reduces rules to their names in the same order, so a comparison covers both selection and order.
std::vector<std::string> namesOf(const Rules& rules) {
    std::vector<std::string> names;
    for (const auto& r : rules) {
        names.push_back(r->name());
    }
    return names;
}

// Returns the error's type and message as one text, so a table row can hold both. Other exceptions
// pass through and fail the test, and "no error" marks a normal return.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const util::KelpforgeError& e) {
        return std::string(e.typeName()) + ": " + e.what();
    }
    return "no error";
}

// A built-in rule can be ignored by its rule name or its class name. The result follows the order
// of the candidates, not that of the forced list.
TEST(LintCommandSelectionTest, IgnoredThenForcedListsKeepRulesInRegistryOrder) {
    std::vector<LintCommand::Candidate> candidates{
        {rule("no-latest"), "NoLatestImage"},
        {rule("docker-sock"), "DockerSock"},
        // Not built in: its class name is never matched, only its rule name.
        {rule("custom"), std::nullopt},
    };
    struct Row {
        std::vector<std::string> ignored;
        std::vector<std::string> forced;
        std::vector<std::string> selected;
    };
    // "-" matches no rule and so ignores nothing. Names are compared with case: "Custom" doesn't
    // hit "custom". Forcing custom before no-latest still yields no-latest first. In the last row
    // the rule is both ignored and forced, and ignoring wins.
    for (const Row& row : {
             Row{{"-"}, {"all"}, {"no-latest", "docker-sock", "custom"}},
             Row{{"NoLatestImage"}, {"all"}, {"docker-sock", "custom"}},
             Row{{"no-latest", "DockerSock"}, {"all"}, {"custom"}},
             Row{{"NamedRule", "Custom"}, {"all"}, {"no-latest", "docker-sock", "custom"}},
             Row{{"-"}, {"custom", "no-latest"}, {"no-latest", "custom"}},
             // "all" is special only as the sole entry, "none" never selects anything itself.
             Row{{"-"}, {"all", "no-latest"}, {"no-latest"}},
             Row{{"-"}, {"none", "docker-sock"}, {"docker-sock"}},
             Row{{"-"}, {"none"}, {}},
             Row{{"no-latest"}, {"no-latest"}, {}},
         }) {
        EXPECT_EQ(namesOf(LintCommand::selectRules(candidates, row.ignored, row.forced)),
                  row.selected)
            << ::testing::PrintToString(row.ignored) << " " << ::testing::PrintToString(row.forced);
    }
}

// The check compares the number of forced names with the number of selected rules, and the message
// then lists the forced names that no selected rule has. A lone "all" is exempt, so it passes even
// with nothing selected.
TEST(LintCommandSelectionTest, ForcedRulesMustCountAsManyAsTheSelectedOnes) {
    struct Row {
        std::vector<std::string> forced;
        Rules selected;
        const char* error;
    };
    auto noLatest = rule("no-latest");
    // With "all" next to a rule name, "all" is treated as an ordinary name and reported as
    // missing. The last two rows have counts of 2 against 1 and 1 against 2 with equal names, so
    // the error is raised with an empty list.
    for (const Row& row : {
             Row{{"all"}, {}, "no error"},
             Row{{"no-latest"}, {noLatest}, "no error"},
             Row{{"all", "no-latest"},
                 {noLatest},
                 "kelpforge::core::util::InvalidArgumentError: Didn't find all requested rules: "
                 "all missing."},
             Row{{"no-latest"},
                 {},
                 "kelpforge::core::util::InvalidArgumentError: Didn't find all requested rules: "
                 "no-latest missing."},
             Row{{"no-latest", "x", "y"},
                 {noLatest},
                 "kelpforge::core::util::InvalidArgumentError: Didn't find all requested rules: "
                 "x, y missing."},
             // Counts differ while no name is missing.
             Row{{"no-latest", "no-latest"},
                 {noLatest},
                 "kelpforge::core::util::InvalidArgumentError: Didn't find all requested rules: "
                 " missing."},
             Row{{"no-latest"},
                 {noLatest, rule("no-latest")},
                 "kelpforge::core::util::InvalidArgumentError: Didn't find all requested rules: "
                 " missing."},
         }) {
        EXPECT_EQ(errorOf([&] { LintCommand::checkForcedRules(row.forced, row.selected); }),
                  row.error);
    }
}

// Whether a rule is built in depends on the catalogue and not on the bare class name. The local
// class shares its name with a built-in one, so matching by that name alone would treat the
// foreign rule as built in.
TEST(LintCommandSelectionTest, OnlyTheCatalogueClassesAreBuiltInRules) {
    // A rule of another namespace whose class is also called NoLatestImage.
    struct NoLatestImage : NamedRule {
        NoLatestImage() : NamedRule("company-no-latest") {}
    };
    std::vector<service::Registration> table;
    for (const auto& entry : builtin::BuiltinRules::catalogue()) {
        table.push_back(entry.registration());
    }
    // Registered after the catalogue, which is why the test expects this rule as the last
    // candidate.
    table.push_back(service::registration::shared<NoLatestImage, LintingCheck>(
        "com.example.lint.NoLatestImage"));
    service::Registry registry(std::move(table));
    registry.start();

    auto candidates = LintCommand::candidates(registry);
    ASSERT_EQ(candidates.size(), builtin::BuiltinRules::catalogue().size() + 1);
    EXPECT_EQ(candidates.front().rule->name(), "cpu-limits");
    EXPECT_EQ(candidates.front().builtinTypeName, "CheckCpuLimits");
    EXPECT_EQ(candidates.back().rule->name(), "company-no-latest");
    EXPECT_EQ(candidates.back().builtinTypeName, std::nullopt);

    // Ignoring the class name takes out exactly one rule, the built-in no-latest. The foreign rule
    // stays, as a rule that isn't built in can be ignored by its rule name alone.
    auto selected = namesOf(LintCommand::selectRules(candidates, {"NoLatestImage"}, {"all"}));
    EXPECT_THAT(selected, ::testing::Not(::testing::Contains("no-latest")));
    EXPECT_THAT(selected, ::testing::Contains("company-no-latest"));
    EXPECT_EQ(selected.size(), candidates.size() - 1);
}

// A missing key and an empty array both give an empty list. Items that aren't strings are skipped
// without an error: from "no-latest", 3, null, an object and "x" two names remain.
TEST(LintCommandDocumentTest, ReadsTheDocumentIgnoreListFromStringItemsOfAnArray) {
    struct Row {
        const char* raw;
        std::vector<std::string> names;
    };
    for (const Row& row : {
             Row{R"({"kind":"Pod"})", {}},
             Row{R"({"$kelpforgeIgnoredLintingRules":[]})", {}},
             Row{R"({"$kelpforgeIgnoredLintingRules":["no-latest",3,null,{"a":1},"x"]})",
                 {"no-latest", "x"}},
         }) {
        EXPECT_EQ(LintCommand::ignoredRulesOf(json::Json::parse(row.raw), "shop", "web"), row.names)
            << row.raw;
    }
    // A value that is not an array is an error, and an explicit null counts as such a value,
    // unlike a missing key. The message has to name the descriptor, so that the user can find the
    // document.
    for (const char* raw : {R"({"$kelpforgeIgnoredLintingRules":"no-latest"})",
                            R"({"$kelpforgeIgnoredLintingRules":null})"}) {
        std::string error =
            errorOf([&] { LintCommand::ignoredRulesOf(json::Json::parse(raw), "shop", "web"); });
        EXPECT_THAT(error, ::testing::StartsWith("kelpforge::core::util::InvalidArgumentError: "
                                                 "'$kelpforgeIgnoredLintingRules' must be an "
                                                 "array"))
            << raw;
        EXPECT_THAT(error, ::testing::HasSubstr("descriptor 'web' of alveolus 'shop'"));
    }
}

// A rule is enabled unless the manifest or the document list names it. The third argument is the
// document's list, and one hit in either place is enough to disable the rule.
TEST(LintCommandDocumentTest, RootManifestAndDocumentListsDisableRulesByName) {
    descriptor::Manifest manifest;
    EXPECT_TRUE(LintCommand::isEnabled(NamedRule("no-latest"), manifest, {}));
    // An entry without a name must be tolerated: it disables nothing and doesn't stop the entry
    // after it from taking effect.
    descriptor::Manifest::IgnoredLintingRule unnamed;
    descriptor::Manifest::IgnoredLintingRule named;
    named.setName("docker-sock");
    manifest.setIgnoredLintingRules(std::vector{unnamed, named});
    // "No-Latest" differs in case from the rule name, so it does not disable the rule.
    EXPECT_TRUE(LintCommand::isEnabled(NamedRule("no-latest"), manifest, {"-", "No-Latest"}));
    EXPECT_FALSE(LintCommand::isEnabled(NamedRule("docker-sock"), manifest, {}));
    EXPECT_FALSE(LintCommand::isEnabled(NamedRule("no-latest"), manifest, {"x", "no-latest"}));
}

// Within a level the message alone decides, in character order with upper case first. "B" from web
// therefore comes before "a" from first, although "[shop][first]" sorts before "[shop][web]". The
// two findings with message "a" keep their input order.
TEST(LintCommandVerdictTest, LogOrderIsLevelDescendingThenMessageWithTiesKept) {
    auto sorted = LintCommand::sortForLog({
        finding(Level::ERROR, "b"),
        finding(Level::WARNING, "a"),
        finding(Level::ERROR, "a", "first"),
        finding(Level::INFO, "0"),
        finding(Level::ERROR, "a", "second"),
        finding(Level::ERROR, "B"),
    });
    std::vector<std::string> order;
    for (const auto& f : sorted) {
        order.push_back(std::string(toString(f.error().level())) + " " + f.format());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"ERROR [shop][web] B", "ERROR [shop][first] a",
                                               "ERROR [shop][second] a", "ERROR [shop][web] b",
                                               "WARNING [shop][web] a", "INFO [shop][web] 0"}));
}

// The lines are sorted as text here, not by severity as for the log. INFO thus comes before
// WARNING, and the api line before the web line that was added earlier. `what()` must give the
// same text, so that a generic handler prints the full list.
TEST(LintCommandVerdictTest, FailureListsEveryFindingAsSortedLinesWithoutRemediation) {
    LintCommand::LintErrors errors({
        finding(Level::WARNING, "replicas"),
        finding(Level::INFO, "note"),
        finding(Level::ERROR, "latest", "web"),
        finding(Level::ERROR, "latest", "api"),
    });
    EXPECT_EQ(errors.getMessage(), "Linting errors:\n"
                                   "- [ERROR][shop][api] latest\n"
                                   "- [ERROR][shop][web] latest\n"
                                   "- [INFO][shop][web] note\n"
                                   "- [WARNING][shop][web] replicas\n");
    EXPECT_EQ(errors.getErrors().size(), 4U);
    EXPECT_EQ(std::string(errors.what()), errors.getMessage());
}

// The remediation goes on a second line after an arrow. Text made of white space alone counts as
// blank, so spaces, a tab and a line end don't produce an empty arrow line.
TEST(LintCommandVerdictTest, RemediationFollowsOnlyWhenAskedAndNotBlank) {
    auto with = [](const std::string& remediation) {
        return Decorated(std::make_shared<const LintError>(Level::ERROR, "latest"), "shop", "web",
                         remediation, "no-latest");
    };
    EXPECT_EQ(LintCommand::logText(with("Tag it."), true), "[shop][web] latest\n -> Tag it.");
    EXPECT_EQ(LintCommand::logText(with("Tag it."), false), "[shop][web] latest");
    EXPECT_EQ(LintCommand::logText(with(""), true), "[shop][web] latest");
    EXPECT_EQ(LintCommand::logText(with(" \t\n"), true), "[shop][web] latest");
}

// Two findings with the same level and message still differ when one wraps a
// `ContextualLintError`. The rule name takes part as well: the third comparison changes nothing
// else. Equal findings must have equal hash codes.
TEST(LintCommandVerdictTest, DecoratedFindingsCompareTheirFindingByType) {
    Decorated plain = finding(Level::ERROR, "x");
    Decorated contextual(
        std::make_shared<const ContextualLintError>(Level::ERROR, "x", "shop", "web"), "shop",
        "web", "Fix it.", "no-latest");
    EXPECT_EQ(plain, finding(Level::ERROR, "x"));
    EXPECT_NE(plain, contextual);
    EXPECT_NE(plain, finding(Level::ERROR, "x", "web", "other"));
    EXPECT_EQ(plain.hashCode(), finding(Level::ERROR, "x").hashCode());
    EXPECT_EQ(contextual.format(), "[shop][web] x");
}

// The snapshot is a map ordered by name, so the order of registration is not visible in it.
TEST(LintCommandArtifactsTest, ALaterRegistrationOfANameReplacesTheEarlierOne) {
    LintCommand::Artifacts artifacts;
    artifacts.put("web", "file:///a/web.yaml");
    artifacts.put("db", "file:///a/db.yaml");
    artifacts.put("web", "file:///b/web.yaml");
    EXPECT_EQ(artifacts.snapshot(),
              (std::map<std::string, std::string>{{"db", "file:///a/db.yaml"},
                                                  {"web", "file:///b/web.yaml"}}));
}

// Builds the report and serialises it in one step. The expected text is put together from a head,
// the lists of the test and a tail, with object keys in sorted order.
class SarifReportTest : public ::testing::Test {
protected:
    std::string write(const std::vector<Decorated>& errors, const Rules& rules,
                      const std::map<std::string, std::string>& artifacts) {
        return jsonb_.toJson(LintCommand::toSarif(errors, rules, artifacts));
    }

    static std::string head() {
        return R"({"$schema":")" + std::string(LintCommand::kSarifSchema) + R"(","runs":[{)";
    }
    // Besides the tool this closes the run, the list of runs and the root object, so it must come
    // last in an expected text. `rules` is raw JSON for the inside of the array.
    static std::string driver(const std::string& rules) {
        return R"("tool":{"driver":{"informationUri":")" +
               std::string(LintCommand::kInformationUri) +
               R"(","name":"Tavoro Kelpforge","rules":[)" + rules + R"(]}}}],"version":"2.1.0"})";
    }

    json::Jsonb jsonb_;
};

// Empty lists are written as `[]` instead of being left out.
TEST_F(SarifReportTest, NothingSelectedNorVisitedGivesEmptyLists) {
    EXPECT_EQ(write({}, {}, {}), head() + R"("artifacts":[],"results":[],)" + driver(""));
}

// Rules are sorted by name, so docker-sock gets index 0 and no-latest index 1 although they were
// passed the other way round. The artifacts run Web, db, web, upper case first, with indexes 0 to
// 2. The results stay in the order of the findings. Both INFO and OFF are written as "note".
TEST_F(SarifReportTest, WritesOneSortedLineWithRulesArtifactsAndIndexedResults) {
    // The help address of a rule is this base, an underscore and the rule name with its hyphens
    // turned into underscores: no-latest gives `_no_latest`.
    std::string help(LintCommand::kRuleHelpBase);
    std::string text = write(
        {
            finding(Level::INFO, "i", "db", "no-latest"),
            finding(Level::WARNING, "w", "web", "docker-sock"),
            finding(Level::ERROR, "e \"quoted\"\n", "Web", "no-latest"),
            finding(Level::OFF, "o", "gone", "unknown-rule"),
        },
        {rule("no-latest", "No latest."), rule("docker-sock", "")},
        {{"web", "file:///b/web.yaml"},
         {"Web", "file:///B/web.yaml"},
         {"db", "file:///a/db.yaml"}});
    // `location`, `message` and `rule` are JSON fragments with their own quotes, and not plain
    // values. This allows a row to append an index or leave it out.
    auto result = [](const char* level, const std::string& location, const char* message,
                     const std::string& rule) {
        return R"({"level":")" + std::string(level) +
               R"(","locations":[{"physicalLocation":{"artifactLocation":{)" + location +
               R"(}}}],"message":{"text":)" + message + R"(},"ruleId":)" + rule + "}";
    };
    EXPECT_EQ(
        text,
        head() +
            R"("artifacts":[{"location":{"uri":"file:///B/web.yaml"}},{"location":{"uri":"file:///a/db.yaml"}},{"location":{"uri":"file:///b/web.yaml"}}],)" +
            R"("results":[)" +
            result("note", R"("index":1,"uri":"file:///a/db.yaml")", R"("i")",
                   R"("no-latest","ruleIndex":1)") +
            "," +
            result("warning", R"("index":2,"uri":"file:///b/web.yaml")", R"("w")",
                   R"("docker-sock","ruleIndex":0)") +
            "," +
            result("error", R"("index":0,"uri":"file:///B/web.yaml")", R"("e \"quoted\"\n")",
                   R"("no-latest","ruleIndex":1)") +
            "," +
            // No artifact and no rule of that name: the indexes are left out.
            result("note", R"("uri":"gone")", R"("o")", R"("unknown-rule")") + "]," +
            driver(
                R"({"helpUri":")" + help +
                R"(_docker_sock","id":"docker-sock","properties":{},"shortDescription":{"text":""}},)" +
                R"({"helpUri":")" + help +
                R"(_no_latest","id":"no-latest","properties":{},"shortDescription":{"text":"No latest."}})"));
    // The error message contains a line end, so this also shows that it was escaped and not
    // written raw.
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

// Artifacts are looked up by descriptor name. Two findings for "web" therefore give one artifact,
// and both results point to index 0.
TEST_F(SarifReportTest, DescriptorsNamedAlikeShareTheirArtifact) {
    auto sarif =
        LintCommand::toSarif({finding(Level::ERROR, "a", "web"), finding(Level::ERROR, "b", "web")},
                             {rule("no-latest")}, {{"web", "file:///dependency/web.yaml"}});
    const auto& run = sarif.runs.at(0);
    ASSERT_EQ(run.artifacts.size(), 1U);
    for (const auto& result : run.results) {
        EXPECT_EQ(
            result.locations.at(0).physicalLocation.artifactLocation,
            (model::sarif::CompleteLocation::ArtifactLocation{"file:///dependency/web.yaml", 0}));
    }
}

// An index must identify one entry, so a repeated key is an error instead of a silent overwrite.
// For rules the key is the name; for artifacts it is the place, which collides here although the
// descriptors web and api have different names.
TEST_F(SarifReportTest, DuplicatedRuleNamesOrArtifactPlacesFailNamingTheKey) {
    EXPECT_EQ(errorOf([&] {
                  write({}, {rule("no-latest"), rule("no-latest")}, {});
              }),
              "kelpforge::core::util::InvalidStateError: Duplicate key 'no-latest' in the lint "
              "report rules");
    EXPECT_EQ(errorOf([&] {
                  write({}, {rule("no-latest")},
                        {{"web", "file:///a/web.yaml"}, {"api", "file:///a/web.yaml"}});
              }),
              "kelpforge::core::util::InvalidStateError: Duplicate key 'file:///a/web.yaml' in the "
              "lint report artifacts");
}

// An unset text appears as null in the text form but is left out of the JSON, which gives `{}`.
TEST_F(SarifReportTest, RecordsHaveValueEqualityAndANamedTextForm) {
    model::sarif::Tool::Driver driver{"n", "u", {}};
    EXPECT_EQ(driver.toString(), "Tool.Driver(name=n, informationUri=u, rules=[])");
    EXPECT_EQ(model::sarif::Text{}.toString(), "Text(text=null)");
    EXPECT_EQ(jsonb_.toJson(model::sarif::Text{}), "{}");
    model::sarif::CompleteLocation::ArtifactLocation a{"x", 1};
    EXPECT_EQ(a, (model::sarif::CompleteLocation::ArtifactLocation{"x", 1}));
    // An absent index is a value of its own, so it doesn't equal the same address with index 1.
    EXPECT_NE(a, (model::sarif::CompleteLocation::ArtifactLocation{"x", std::nullopt}));
    EXPECT_EQ(a.hashCode(), (model::sarif::CompleteLocation::ArtifactLocation{"x", 1}).hashCode());
}

} // namespace
} // namespace kelpforge::core::command::impl::lint
