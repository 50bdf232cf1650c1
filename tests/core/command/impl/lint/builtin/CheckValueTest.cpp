/*
 * Tests the framework that looks up one value per kind by JSON Pointer and passes it to a rule,
 * then the catalogue and registry through which the built-in rules are found. ReplicasCheck runs
 * through a table that combines a present, null or missing value with a condition and with errors
 * raised early or late. TextCheck only has to be constructed, since a malformed pointer must
 * already fail there. The last two tests compare the catalogue's static entries with the rules
 * they create and with the shared instances of a started registry.
 */
#include "core/command/impl/lint/builtin/CheckValue.hpp"
#include "core/command/impl/lint/builtin/CheckCpuLimits.hpp"
#include "core/command/impl/lint/builtin/ContainerValueValidator.hpp"
#include "core/command/impl/lint/builtin/JsonMembers.hpp"

#include "core/command/impl/Registrations.hpp"
#include "core/service/Registry.hpp"

#include "RuleCases.hpp"

namespace kelpforge::core::command::impl::lint::builtin::testing {
namespace {

// Reads /spec/replicas of a Deployment; applies only when /spec/enabled is JSON true. Its
// judgement fails eagerly on a "bad" member and lazily (past the framework) on a "late" one.
class ReplicasCheck : public CheckValue {
public:
    // The two flags are independent: one silences the finding for an absent value, the other adds
    // a condition that is checked before anything is reported. Without the condition the rule
    // applies to every Deployment.
    ReplicasCheck(bool ignoreIfMissing, bool conditional)
        : CheckValue({"Deployment"}, {{"Deployment", "/spec/replicas"}},
                     conditional ? Conditions(std::map<std::string, Condition>{
                                       {"Deployment", Condition("/spec/enabled",
                                                                [](const json::Json* value) {
                                                                    // The predicate gets a null pointer when
                                                                    // /spec/enabled is absent, so that test has to come
                                                                    // first. The type test must precede get<bool>(),
                                                                    // which throws on a value that is not a boolean.
                                                                    return value &&
                                                                           value->is_boolean() &&
                                                                           value->get<bool>();
                                                                })}})
                                 : Conditions(std::nullopt),
                     ignoreIfMissing) {}
    std::string description() const override { return ""; }
    std::string name() const override { return "replicas"; }
    std::string remediation() const override { return ""; }

protected:
    std::string_view className() const override { return "test.ReplicasCheck"; }
    std::vector<LintError> doValidate(const LintableDescriptor& d,
                                      const json::Json& value) override {
        // An absent "bad" member passes, while a text such as x throws straight out of doValidate.
        // The framework turns that error into the missing-value finding.
        JsonMembers::object(d.json()["spec"], "bad");
        // The same kind of error raised inside lazily() is not turned into a finding. It fails the
        // whole result, and the warning below is never returned.
        lazily([&] { return JsonMembers::object(d.json()["spec"], "late"); });
        return {warning("replicas " + value.dump())};
    }
};

struct Row {
    std::string name;
    bool ignoreIfMissing;
    bool conditional;
    std::string document;
    std::vector<LintError> findings;
    // Empty means that the result must succeed and the findings are compared. Otherwise only this
    // message is compared and the findings are ignored.
    std::string failure;
};

class CheckValueTest : public ::testing::TestWithParam<Row> {};

TEST_P(CheckValueTest, FindsTheValueOrReportsItMissing) {
    const Row& row = GetParam();
    ReplicasCheck check(row.ignoreIfMissing, row.conditional);
    Descriptor d("demo", "my-app", yaml(row.document));
    auto result = check.validate(d);
    if (!row.failure.empty()) {
        ASSERT_TRUE(result.isFailed());
        EXPECT_EQ(row.failure, util::errors::message(result.error()));
        return;
    }
    // Stops here on a failed result, because get() below needs one that succeeded.
    ASSERT_FALSE(result.isFailed()) << util::errors::message(result.error());
    EXPECT_EQ(row.findings, result.get());
}

// The name 'my-app' comes from the descriptor's constructor, as none of the documents in the table
// has metadata. The pointer is the one ReplicasCheck registers for a Deployment.
const std::vector<LintError> kMissing{error("No '/spec/replicas' in 'my-app'")};

// Null counts as a value, so {replicas: null} reaches doValidate and gives "replicas null",
// whereas {} gives the missing finding. Ignoring missing values covers only an absent value: with
// replicas 1 and bad x the finding still appears. A condition that does not hold silences all of
// it, the early failure included. In the late case the empty YAML value after "late:" is null,
// which is not the object the rule asks for.
INSTANTIATE_TEST_SUITE_P(
    Framework, CheckValueTest,
    ::testing::Values(
        Row{"found",
            false,
            false,
            "{kind: Deployment, spec: {replicas: 2}}",
            {warning("replicas 2")}},
        Row{"nullCountsAsFound",
            false,
            false,
            "{kind: Deployment, spec: {replicas: null}}",
            {warning("replicas null")}},
        Row{"missingIsTheFrameworksError", false, false, "{kind: Deployment, spec: {}}", kMissing},
        Row{"missingIgnored", true, false, "{kind: Deployment, spec: {}}", {}},
        Row{"eagerFailureIsTheMissingFinding", false, false,
            "{kind: Deployment, spec: {replicas: 1, bad: x}}", kMissing},
        Row{"eagerFailureEvenWhenMissingValuesAreIgnored", true, false,
            "{kind: Deployment, spec: {replicas: 1, bad: x}}", kMissing},
        Row{"lateFailureFailsTheResult",
            false,
            false,
            "{kind: Deployment, spec: {replicas: 1, late: }}",
            {},
            "Lint rule 'replicas' cannot read descriptor 'my-app' of alveolus 'demo': "
            "'/spec/late' is null where an object is expected"},
        Row{"conditionHolds",
            false,
            true,
            "{kind: Deployment, spec: {replicas: 1, enabled: true}}",
            {warning("replicas 1")}},
        Row{"conditionSkips", false, true, "{kind: Deployment, spec: {replicas: 1}}", {}},
        Row{"conditionSkipsTheMissingFinding", false, true, "{kind: Deployment, spec: {}}", {}},
        Row{"conditionHoldsForTheMissingFinding", false, true,
            "{kind: Deployment, spec: {enabled: true}}", kMissing},
        Row{"conditionSkipsTheEagerFailure",
            false,
            true,
            "{kind: Deployment, spec: {replicas: 1, bad: x}}",
            {}}),
    [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// A Deployment rule of the given pointer and condition pointer texts.
class TextCheck : public CheckValue {
public:
    // The condition always holds, so the outcome depends on nothing but whether the two texts are
    // well-formed pointers.
    TextCheck(const std::string& pointer, const std::string& condition)
        : CheckValue(
              {"Deployment"}, {{"Deployment", pointer}},
              Conditions(std::map<std::string, Condition>{
                  {"Deployment", Condition(condition, [](const json::Json*) { return true; })}})) {}
    std::string description() const override { return ""; }
    std::string name() const override { return "text"; }
    std::string remediation() const override { return ""; }

protected:
    std::string_view className() const override { return "test.TextCheck"; }
    std::vector<LintError> doValidate(const LintableDescriptor&, const json::Json&) override {
        return {};
    }
};

// Pointers are compiled on first use, but a text that is no pointer still fails the rule's
// creation, not some later document.
TEST(CheckValuePointerTest, ATextThatIsNoPointerFailsTheRuleAtCreation) {
    struct Case {
        std::string pointer;
        std::string condition;
        std::string message;
    };
    // Each row spoils one text and keeps the other valid, so the message shows which of the two
    // was refused. The last row proves that condition pointers are checked too.
    const std::vector<Case> cases{
        {"spec/replicas", "/spec/enabled",
         "Invalid JSON Pointer 'spec/replicas': it must be empty or start with '/'"},
        {"/spec/a~2", "/spec/enabled",
         "Invalid JSON Pointer '/spec/a~2': '~' must be followed by 0 or 1"},
        {"/spec/a~", "/spec/enabled",
         "Invalid JSON Pointer '/spec/a~': '~' must be followed by 0 or 1"},
        {"/spec/replicas", "enabled",
         "Invalid JSON Pointer 'enabled': it must be empty or start with '/'"},
    };
    for (const auto& c : cases) {
        try {
            TextCheck check(c.pointer, c.condition);
            // Reached only if the constructor did not throw. Without it, a bad text that was
            // accepted would let the test pass in silence.
            ADD_FAILURE() << c.pointer << " and " << c.condition << " accepted";
        } catch (const util::InvalidArgumentError& e) {
            EXPECT_EQ(c.message, e.what());
        }
    }
    // In a pointer ~0 stands for ~ and ~1 for /, so the last step names the member "a~/b".
    EXPECT_NO_THROW(TextCheck("/spec/a~0~1b", "")); // the empty pointer is the whole document
    // The member path lacks its leading slash. Simply appended to /spec it would give
    // /spechostIPC, a well-formed pointer to the wrong member, so a check of the joined text alone
    // would not notice.
    EXPECT_THROW(
        ContainerValueValidator::podSpecTable(ContainerValueValidator::RUNNABLE_TYPES(), "hostIPC"),
        util::InvalidArgumentError);
}

TEST(BuiltinRulesTest, CatalogueKnowsEachRuleByNameAndTypeNameWithoutCreatingIt) {
    std::set<std::string> names;
    std::set<std::string> typeNames;
    for (const auto& entry : BuiltinRules::catalogue()) {
        // insert() reports false for a repeated name, so a duplicate in the catalogue fails here
        // and names the entry.
        EXPECT_TRUE(names.insert(std::string(entry.name)).second) << entry.name;
        EXPECT_TRUE(typeNames.insert(std::string(entry.typeName)).second) << entry.typeName;
        EXPECT_EQ("io.tavoro.kelpforge.core.command.impl.lint.builtin." +
                      std::string(entry.typeName),
                  entry.className);
        auto rule = entry.create();
        // The catalogue keeps its own copy of the name so that a lookup needs no rule object. This
        // keeps that copy equal to what the created rule says of itself.
        EXPECT_EQ(entry.name, rule->name());
        EXPECT_FALSE(rule->description().empty()) << entry.name;
        EXPECT_FALSE(rule->remediation().empty()) << entry.name;
        EXPECT_EQ(entry.className, entry.registration().className);
    }
    // An assertion that ends the test, since the next line dereferences the pointer.
    ASSERT_NE(nullptr, BuiltinRules::findByTypeName("CheckCpuLimits"));
    EXPECT_EQ("cpu-limits", BuiltinRules::findByTypeName("CheckCpuLimits")->name);
    // The two lookups do not stand in for each other: a type name is unknown to findByName and
    // gives null.
    EXPECT_EQ(nullptr, BuiltinRules::findByName("CheckCpuLimits"));
}

TEST(BuiltinRulesTest, EveryRuleIsOneSharedLintingCheckOfTheRunInCatalogueOrder) {
    service::Registry registry(command::impl::registrations());
    registry.start();
    std::vector<std::string> names;
    for (const auto& rule : registry.all<LintingCheck>()) {
        names.push_back(rule->name());
    }
    std::vector<std::string> catalogue;
    for (const auto& entry : BuiltinRules::catalogue()) {
        catalogue.emplace_back(entry.name);
    }
    // Compares order as well as content, so registering the rules in another order than the
    // catalogue fails even if none is missing.
    EXPECT_EQ(catalogue, names);
    auto rule = registry.get<CheckCpuLimits>();
    EXPECT_EQ(rule, registry.get<CheckCpuLimits>());
    // Looking a rule up by its own type or through the LintingCheck interface must give one
    // object, not two. This also relies on CheckCpuLimits being the first catalogue entry, so a
    // rule placed ahead of it breaks the line.
    EXPECT_EQ(rule.get(), registry.all<LintingCheck>().front().get());
    registry.close();
}

} // namespace
} // namespace kelpforge::core::command::impl::lint::builtin::testing
