/*
 * Checks how a descriptor reads its own JSON and how a synchronous rule's outcome becomes a
 * future. ScriptedCheck plugs a lambda in as the judgement, and validate() runs it and hands back
 * a result that is already done or failed. Findings pass through as they are, and so does an
 * ordinary error, while a MemberTypeError is wrapped in a message that tells where the document
 * could not be read.
 */
#include "core/command/impl/lint/SynchronousLintingCheck.hpp"
#include "core/command/impl/lint/MemberTypeError.hpp"
#include "core/util/Errors.hpp"

#include <gtest/gtest.h>

namespace kelpforge::core::command::impl::lint {
namespace {

using Descriptor = LintingCheck::LintableDescriptor;

// The alveolus "demo" and the name "web" are given from outside the JSON. The wrapped error
// message uses them even when the document has no metadata.
Descriptor document(const char* json) {
    return Descriptor("demo", "web", json::Json::parse(json));
}

// A rule whose judgement is given by the test.
class ScriptedCheck : public SynchronousLintingCheck {
public:
    explicit ScriptedCheck(std::function<std::vector<LintError>(const LintableDescriptor&)> judge)
        : judge_(std::move(judge)) {}
    bool accept(const LintableDescriptor&) override { return true; }
    std::string description() const override { return "scripted"; }
    std::string name() const override { return "scripted-rule"; }
    std::string remediation() const override { return ""; }
    std::vector<LintError> validateSync(const LintableDescriptor& d) override { return judge_(d); }

private:
    std::function<std::vector<LintError>(const LintableDescriptor&)> judge_;
};

TEST(LintableDescriptorTest, ReadsKindNameAndNamespaceAsTextsOnly) {
    struct Row {
        const char* json;
        const char* kind;
        const char* name;
        const char* ns;
    };
    // A missing member and one that is not a text both read as "": the name 12, the null namespace
    // and the kind 3 give no error. Spaces are kept, so " web " is not trimmed, and a document
    // that is an array reads as if it had no members.
    for (const Row& row : {
             Row{R"({"kind":"Pod","metadata":{"name":"web","namespace":"apps"}})", "Pod", "web",
                 "apps"},
             Row{R"({"kind":"Pod"})", "Pod", "", ""},
             Row{R"({"metadata":{"name":12,"namespace":null}})", "", "", ""},
             Row{R"({"kind":3,"metadata":{"name":{"a":1}}})", "", "", ""},
             Row{R"({"kind":null,"metadata":{"name":" web "}})", "", " web ", ""},
             Row{R"([1,2])", "", "", ""},
         }) {
        Descriptor d = document(row.json);
        EXPECT_EQ(row.kind, d.kind()) << row.json;
        EXPECT_EQ(row.name, d.name()) << row.json;
        EXPECT_EQ(row.ns, d.namespace_()) << row.json;
    }
}

TEST(LintableDescriptorTest, MetadataThatIsNotAnObjectCannotBeRead) {
    // Absent metadata gives empty texts, but metadata that is present with the wrong type throws,
    // null included.
    for (const char* json : {R"({"metadata":null})", R"({"metadata":"web"})"}) {
        Descriptor d = document(json);
        EXPECT_THROW(d.name(), MemberTypeError) << json;
        EXPECT_THROW(d.namespace_(), MemberTypeError) << json;
    }
}

TEST(SynchronousLintingCheckTest, HandsFindingsOverAsACompletedResult) {
    ScriptedCheck check([](const Descriptor&) {
        return std::vector<LintError>{LintError(LintError::LintLevel::WARNING, "b"),
                                      LintError(LintError::LintLevel::ERROR, "a")};
    });
    auto result = check.validate(document("{}"));
    ASSERT_TRUE(result.isDone());
    // The WARNING "b" stays ahead of the ERROR "a", so the findings are sorted neither by level
    // nor by message.
    EXPECT_EQ((std::vector<LintError>{LintError(LintError::LintLevel::WARNING, "b"),
                                      LintError(LintError::LintLevel::ERROR, "a")}),
              result.get());
    auto second = check.afterAll();
    ASSERT_TRUE(second.isDone());
    EXPECT_TRUE(second.get().empty());
}

TEST(SynchronousLintingCheckTest, ARaisedErrorTravelsInsideTheResultUnchanged) {
    auto failure = std::make_exception_ptr(util::InvalidStateError("broken rule"));
    ScriptedCheck check(
        [&](const Descriptor&) -> std::vector<LintError> { std::rethrow_exception(failure); });
    // Declared outside the assertion because the macro runs its statement in a scope of its own,
    // and the result is needed afterwards.
    lang::Future<std::vector<LintError>> result;
    ASSERT_NO_THROW(result = check.validate(document("{}")));
    ASSERT_TRUE(result.isFailed());
    // Comparing exception pointers asks for the same exception object, so a wrapper or a new error
    // with equal text would not pass.
    EXPECT_EQ(failure, result.error());
}

TEST(SynchronousLintingCheckTest, AMemberOfTheWrongTypeIsNamedWithRuleDescriptorAndAlveolus) {
    ScriptedCheck check([](const Descriptor& d) -> std::vector<LintError> {
        // The rule passes only the value, the member's name and the expected type. The full path
        // in the message, with index 1 for the second container, is worked out from the value's
        // place in the document.
        throw MemberTypeError(d.json()["spec"]["containers"][1]["resources"], "resources",
                              "an object");
    });
    auto result = check.validate(document(R"({"spec":{"containers":[{},{"resources":null}]}})"));
    ASSERT_TRUE(result.isFailed());
    EXPECT_EQ("Lint rule 'scripted-rule' cannot read descriptor 'web' of alveolus 'demo': "
              "'/spec/containers/1/resources' is null where an object is expected",
              util::errors::message(result.error()));
    // The original error stays reachable as the cause, so a caller can still tell a type mismatch
    // from other failures.
    auto cause = util::errors::cause(result.error());
    ASSERT_TRUE(cause);
    EXPECT_THROW(std::rethrow_exception(cause), MemberTypeError);
}

} // namespace
} // namespace kelpforge::core::command::impl::lint
