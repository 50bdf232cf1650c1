/*
 * Checks how await conditions are decided against a JSON object, by pointer or by an entry in its
 * status conditions. The fixture starts a registry for each test and takes two services from it:
 * the evaluator, which raises when the object cannot decide, and the awaiter, which turns such a
 * failure into an answer. The operator table goes through the awaiter, the failure test compares
 * both, and the last test fixes the text form that values are compared in.
 */
#include "core/service/alveolus/ConditionJsonEvaluator.hpp"
#include "core/lang/placeholder/Registrations.hpp"
#include "core/service/Registrations.hpp"
#include "core/service/Registry.hpp"
#include "core/service/alveolus/ConditionAwaiter.hpp"
#include "core/service/alveolus/Registrations.hpp"
#include "core/util/Errors.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelpforge::core::service::alveolus {
namespace {

using descriptor::Manifest;
using Op = Manifest::JsonPointerOperator;
using Type = Manifest::AwaitConditionType;
using Text = std::optional<std::string>;

// An absent value is not the same as an empty one: CONTAINS without a value raises, so pass
// nullopt or {} only where that is meant.
Manifest::AwaitCondition pointerCondition(const std::string& pointer, Op op, Text value) {
    Manifest::AwaitCondition condition;
    condition.setType(Type::JSON_POINTER);
    condition.setPointer(pointer);
    condition.setOperatorType(op);
    condition.setValue(std::move(value));
    return condition;
}

// The operator plays no part in comparing the status, but it still matters to the awaiter, which
// answers true for MISSING when the evaluation raises.
Manifest::AwaitCondition statusCondition(Text conditionType, Text value, Op op = Op::EQUALS) {
    Manifest::AwaitCondition condition;
    condition.setType(Type::STATUS_CONDITION);
    condition.setConditionType(std::move(conditionType));
    condition.setOperatorType(op);
    condition.setValue(std::move(value));
    return condition;
}

// Shared by the tests and never changed. The number 3 and the string "3" must both read as the
// text 3, the null member is present but empty, and the three conditions cover a text status, an
// absent one and a numeric one.
const json::Json kObject = json::Json::parse(R"({
  "kind": "Namespace", "metadata": {"name": "demo"},
  "status": {"phase": "Active", "replicas": 3, "count": "3", "ratio": 1.5, "ready": true,
             "nothing": null, "list": [1, "a"],
             "conditions": [{"type": "Ready", "status": "True"}, {"type": "Synced"},
                            {"type": "Counted", "status": 2}]}})");

class ConditionJsonEvaluatorTest : public testing::Test {
protected:
    // Rows from all three modules are gathered first, because the registry takes over the finished
    // table when it is built. It is started before the services are requested.
    void SetUp() override {
        auto table = service::registrations();
        for (auto& row : lang::placeholder::registrations()) {
            table.push_back(std::move(row));
        }
        // Held in a variable because both iterators below must come from the same container; two
        // separate calls would give two.
        auto rows = alveolus::registrations();
        table.insert(table.end(), rows.begin(), rows.end());
        registry_ = std::make_unique<Registry>(std::move(table));
        registry_->start();
        evaluator_ = registry_->get<ConditionJsonEvaluator>();
        awaiter_ = registry_->get<ConditionAwaiter>();
    }
    void TearDown() override { registry_->close(); }

    // Declared before the two services, so it is destroyed after the fixture has let go of them.
    std::unique_ptr<Registry> registry_;
    std::shared_ptr<ConditionJsonEvaluator> evaluator_;
    std::shared_ptr<ConditionAwaiter> awaiter_;
};

struct Case {
    const char* what;
    Manifest::AwaitCondition condition;
    bool answer; // as the awaiter answers: an evaluation that raises is false, true for MISSING
};

// A false here may be a plain no or an evaluation that raised; the next test tells the two apart
// on the evaluator itself.
TEST_F(ConditionJsonEvaluatorTest, AnswersEveryOperatorOnTheLiveObject) {
    // Values are compared as text: the number 3 becomes "3" and the list becomes [1,"a"] without
    // spaces. "ctiv" is found in "Active", but "act" is not, as case counts. Synced has no status,
    // so it equals an absent value and no text.
    const std::vector<Case> cases{
        {"equals a string", pointerCondition("/status/phase", Op::EQUALS, "Active"), true},
        {"equals is case-sensitive", pointerCondition("/status/phase", Op::EQUALS, "active"),
         false},
        {"a number equals its text", pointerCondition("/status/replicas", Op::EQUALS, "3"), true},
        {"a string holding a number", pointerCondition("/status/count", Op::EQUALS, "3"), true},
        {"a decimal as written", pointerCondition("/status/ratio", Op::EQUALS, "1.5"), true},
        {"a boolean", pointerCondition("/status/ready", Op::EQUALS, "true"), true},
        {"null as text", pointerCondition("/status/nothing", Op::EQUALS, "null"), true},
        {"an array in compact form", pointerCondition("/status/list", Op::EQUALS, R"([1,"a"])"),
         true},
        {"an object in compact form",
         pointerCondition("/metadata", Op::EQUALS, R"({"name":"demo"})"), true},
        {"no value equals nothing", pointerCondition("/status/phase", Op::EQUALS, std::nullopt),
         false},
        {"not equals", pointerCondition("/status/phase", Op::NOT_EQUALS, "Gone"), true},
        {"not equals without value",
         pointerCondition("/status/phase", Op::NOT_EQUALS, std::nullopt), true},
        {"equals ignoring case",
         pointerCondition("/status/phase", Op::EQUALS_IGNORE_CASE, "active"), true},
        {"equals ignoring case without value",
         pointerCondition("/status/phase", Op::EQUALS_IGNORE_CASE, std::nullopt), false},
        {"not equals ignoring case",
         pointerCondition("/status/phase", Op::NOT_EQUALS_IGNORE_CASE, "ACTIVE"), false},
        {"contains", pointerCondition("/status/phase", Op::CONTAINS, "ctiv"), true},
        {"contains is case-sensitive", pointerCondition("/status/phase", Op::CONTAINS, "act"),
         false},
        {"contains without value raises",
         pointerCondition("/status/phase", Op::CONTAINS, std::nullopt), false},
        {"exists", pointerCondition("/status/phase", Op::EXISTS, std::nullopt), true},
        {"exists on a null value", pointerCondition("/status/nothing", Op::EXISTS, std::nullopt),
         true},
        {"exists on a missing pointer",
         pointerCondition("/status/missing", Op::EXISTS, std::nullopt), false},
        {"missing on a missing pointer",
         pointerCondition("/status/missing", Op::MISSING, std::nullopt), true},
        {"missing on a present pointer",
         pointerCondition("/status/phase", Op::MISSING, std::nullopt), false},
        {"the default pointer names the empty member", pointerCondition("/", Op::EXISTS, ""),
         false},
        {"a pointer that is no pointer", pointerCondition("status", Op::EXISTS, ""), false},
        {"status condition holds", statusCondition("Ready", "True"), true},
        {"status condition of another status", statusCondition("Ready", "False"), false},
        {"status is compared exactly", statusCondition("Ready", "true"), false},
        {"absent status equals absent value", statusCondition("Synced", std::nullopt), true},
        {"absent status equals no text", statusCondition("Synced", "True"), false},
        {"a numeric status as text", statusCondition("Counted", "2"), true},
        {"no condition of that type", statusCondition("Other", "True"), false},
        {"condition type is case-sensitive", statusCondition("ready", "True"), false},
        {"status ignores the operator", statusCondition("Ready", "True", Op::NOT_EQUALS), true},
    };
    // Going through the awaiter lets rows that raise sit in the same table, and EXPECT_EQ carries
    // on after a mismatch, so one run reports each failing row by its description.
    for (const auto& c : cases) {
        EXPECT_EQ(c.answer, awaiter_->evaluate(c.condition, kObject)) << c.what;
    }
}

TEST_F(ConditionJsonEvaluatorTest, RaisesWhenTheObjectCannotDecide) {
    const json::Json noConditions = json::Json::parse(R"({"kind": "Pod", "status": {}})");
    // The matching entry comes first and the item that is not an object second, so the wanted
    // status decides whether the search reaches the bad one.
    const json::Json badItem = json::Json::parse(
        R"({"status": {"conditions": [{"type": "Ready", "status": "True"}, 7]}})");
    const json::Json untypedItem =
        json::Json::parse(R"({"status": {"conditions": [{"status": "True"}]}})");
    // The pointer and operator are valid for kObject, so the missing type is the only reason to
    // raise.
    Manifest::AwaitCondition untyped = pointerCondition("/status/phase", Op::EXISTS, "");
    untyped.setType(std::nullopt);

    // A missing member raises for EQUALS instead of counting as unequal.
    EXPECT_THROW(evaluator_->evaluate(pointerCondition("/status/x", Op::EQUALS, "a"), kObject),
                 util::InvalidArgumentError);
    EXPECT_THROW(evaluator_->evaluate(pointerCondition("/status/phase", Op::CONTAINS, {}), kObject),
                 util::InvalidArgumentError);
    EXPECT_THROW(evaluator_->evaluate(statusCondition("Ready", "True"), noConditions),
                 util::InvalidArgumentError);
    EXPECT_THROW(evaluator_->evaluate(statusCondition("Ready", "True"), untypedItem),
                 util::InvalidArgumentError);
    EXPECT_THROW(evaluator_->evaluate(untyped, kObject), util::InvalidArgumentError);
    // An item of the wrong shape is only met when no earlier item matched.
    EXPECT_TRUE(evaluator_->evaluate(statusCondition("Ready", "True"), badItem));
    // The Ready entry has status True, not False, so the search goes past it and meets 7, which
    // raises. In kObject the same question gives false, because the remaining items are well
    // formed.
    EXPECT_THROW(evaluator_->evaluate(statusCondition("Ready", "False"), badItem),
                 util::InvalidArgumentError);

    // The awaiter turns each into an answer: true only for MISSING.
    EXPECT_FALSE(awaiter_->evaluate(statusCondition("Ready", "True"), noConditions));
    // Same object and same failure as the line above; only the operator turns the answer from
    // false to true.
    EXPECT_TRUE(awaiter_->evaluate(statusCondition("Ready", "True", Op::MISSING), noConditions));
    EXPECT_FALSE(awaiter_->evaluate(untyped, kObject));
}

// A null pointer stands for an absent value and gives no text, while a JSON null that is present
// gives the text "null". Keeping them apart lets an absent status equal an absent value.
TEST_F(ConditionJsonEvaluatorTest, StringifiesStringsWithoutQuotesAndOtherValuesAsCompactJson) {
    // The quotes and the line break would be escaped in JSON output, so this shows that strings
    // are passed through raw.
    const json::Json escaped = "a \"quoted\"\nline";
    EXPECT_EQ(std::nullopt, evaluator_->stringify(nullptr));
    EXPECT_EQ("a \"quoted\"\nline", evaluator_->stringify(&escaped));
    EXPECT_EQ(R"({"name":"demo"})", evaluator_->stringify(&kObject.at("metadata")));
    EXPECT_EQ("null", evaluator_->stringify(&kObject.at("status").at("nothing")));
}

} // namespace
} // namespace kelpforge::core::service::alveolus
