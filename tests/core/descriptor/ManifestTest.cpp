/*
 * Pins down how manifest JSON is bound to objects, shown as text, compared and written back. Two
 * parameterised suites hold tables of cases, one for successful bindings and one for exact error
 * messages. The plain tests that follow cover equality, round trips, list sharing and enum lookup.
 * Bindings go through the one mapper returned by jsonb(). A recurring rule is that an absent field
 * and an empty or false one are different states, in equality as well as in output.
 */
#include "core/descriptor/Manifest.hpp"
#include "core/json/Jsonb.hpp"

#include <gtest/gtest.h>

namespace kelpforge::core::descriptor {
namespace {

using M = Manifest;

// Built on first use and then shared by the tests in this process, so a case must not rely on
// changing its state.
json::Jsonb& jsonb() {
    static json::Jsonb instance;
    return instance;
}

// Each instantiation has the same plain function signature, which lets one table hold cases for
// different manifest types.
template <class T>
std::string bindAndShow(const std::string& text) {
    return jsonb().fromJson<T>(text).toString();
}

struct TextFormCase {
    // Becomes part of the generated test name, so it must be unique within the table and made of
    // letters and digits.
    std::string name;
    // Selects the manifest type under test, since it points to one bindAndShow instantiation.
    std::string (*bind)(const std::string&);
    std::string json;
    std::string text;
};

class ManifestTextFormTest : public testing::TestWithParam<TextFormCase> {};

// Compares the whole text, so a field that is added, renamed or moved in a manifest type changes
// the expected strings of the cases showing that type.
TEST_P(ManifestTextFormTest, bindsWithTheDefaultsAndShowsEveryFieldInDeclaredOrder) {
    EXPECT_EQ(GetParam().text, GetParam().bind(GetParam().json));
}

// Defaults appear only where a field has one: a bare descriptor gets type=kubernetes and
// await=false, while its location shows null. A missing list shows as null and an empty one as [].
// Placeholders given as b, a are shown sorted as {a=1, b=2}, and a patch is shown as its JSON
// text. In the last case includeIf holds just an unknown key, yet it still produces a Conditions
// object with operator=ALL and null conditions, so the presence of the object matters even when
// nothing in it is recognised.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestTextFormTest,
    testing::Values(
        TextFormCase{"descriptorWithOnlyAName", bindAndShow<M::Descriptor>, R"({"name":"a.yaml"})",
                     "Manifest.Descriptor(type=kubernetes, name=a.yaml, location=null, "
                     "await=false, awaitOnDelete=false, awaitConditions=null, interpolate=null, "
                     "includeIf=null)"},
        TextFormCase{"awaitTestWithOnlyAType", bindAndShow<M::AwaitCondition>,
                     R"({"type":"JSON_POINTER"})",
                     "Manifest.AwaitCondition(type=JSON_POINTER, pointer=/, operatorType=EQUALS, "
                     "conditionType=null, value=null)"},
        TextFormCase{"conditionsWithoutOperatorCombineWithAll", bindAndShow<M::Conditions>,
                     R"({"conditions":[{"key":"X"}]})",
                     "Manifest.Conditions(operator=ALL, conditions=[Manifest.Condition(type=ENV, "
                     "negate=false, key=X, value=null)])"},
        TextFormCase{"alveolusWithoutLists", bindAndShow<M::Alveolus>, R"({"name":"a"})",
                     "Manifest.Alveolus(interpolateDescriptors=null, name=a, version=null, "
                     "descriptors=null, dependencies=null, chainDependencies=false, "
                     "excludedDescriptors=null, patches=null, placeholders=null)"},
        TextFormCase{"alveolusWithEveryField", bindAndShow<M::Alveolus>,
                     R"({"interpolateDescriptors":false,"name":"g:a:1","version":"2",
                         "descriptors":[],"dependencies":[{"name":"d","location":"g:d:1"}],
                         "chainDependencies":true,"excludedDescriptors":[{"name":"*"}],
                         "patches":[{"descriptorName":"regex:.*","interpolate":true,
                                     "patch":[{"op":"remove","path":"/x"}]}],
                         "placeholders":{"b":"2","a":"1"}})",
                     "Manifest.Alveolus(interpolateDescriptors=false, name=g:a:1, version=2, "
                     "descriptors=[], dependencies=[Manifest.AlveolusDependency(name=d, "
                     "location=g:d:1, includeIf=null)], chainDependencies=true, "
                     "excludedDescriptors=[Manifest.DescriptorRef(name=*, location=null)], "
                     "patches=[Manifest.Patch(includeIf=null, descriptorName=regex:.*, "
                     "interpolate=true, patch=[{\"op\":\"remove\",\"path\":\"/x\"}])], "
                     "placeholders={a=1, b=2})"},
        TextFormCase{"awaitGroup", bindAndShow<M::AwaitConditions>,
                     R"({"operator":"ANY","command":"delete","conditions":[
                         {"type":"STATUS_CONDITION","conditionType":"Ready","value":"True"}]})",
                     "Manifest.AwaitConditions(operator=ANY, conditions=[Manifest.AwaitCondition("
                     "type=STATUS_CONDITION, pointer=/, operatorType=EQUALS, conditionType=Ready, "
                     "value=True)], command=delete)"},
        TextFormCase{"manifestLevelFields", bindAndShow<M>,
                     R"({"ignoredLintingRules":[{"name":"r"}],"interpolateAlveoli":true,
                         "references":[{"path":"b.json"}],
                         "requirements":[{"minKelpforgeVersion":"1.0","forbiddenVersions":[]}]})",
                     "Manifest(ignoredLintingRules=[Manifest.IgnoredLintingRule(name=r)], "
                     "interpolateAlveoli=true, references=[Manifest.ManifestReference(path="
                     "b.json)], requirements=[Manifest.Requirement(minKelpforgeVersion=1.0, "
                     "maxKelpforgeVersion=null, forbiddenVersions=[])], alveoli=null)"},
        TextFormCase{"unknownKeysAreIgnoredAtEveryLevel", bindAndShow<M>,
                     R"({"x":1,"alveoli":[{"y":[],"name":"a","descriptors":[{"z":{},
                         "name":"d","includeIf":{"w":0}}]}]})",
                     "Manifest(ignoredLintingRules=null, interpolateAlveoli=null, "
                     "references=null, requirements=null, alveoli=[Manifest.Alveolus("
                     "interpolateDescriptors=null, name=a, version=null, descriptors=["
                     "Manifest.Descriptor(type=kubernetes, name=d, location=null, await=false, "
                     "awaitOnDelete=false, awaitConditions=null, interpolate=null, "
                     "includeIf=Manifest.Conditions(operator=ALL, conditions=null))], "
                     "dependencies=null, chainDependencies=false, excludedDescriptors=null, "
                     "patches=null, placeholders=null)])"}),
    [](const auto& info) { return info.param.name; });

struct BindingErrorCase {
    std::string name;
    std::string json;
    // Matched in full, including the path and the list of allowed values.
    std::string message;
};

class ManifestBindingErrorTest : public testing::TestWithParam<BindingErrorCase> {};

// One bad value deep in the document makes the whole fromJson call throw, so no partly bound
// manifest is returned. FAIL covers the case where binding succeeds, and an exception of another
// type would fail the test as uncaught.
TEST_P(ManifestBindingErrorTest, failsTheWholeManifestNamingWhere) {
    try {
        jsonb().fromJson<M>(GetParam().json);
        FAIL() << "bound";
    } catch (const util::InvalidArgumentError& e) {
        EXPECT_EQ(GetParam().message, e.what());
    }
}

// The quoted path leads from the root to the offending value, with list positions counted from
// zero: /alveoli/0/placeholders/a is the entry "a" of the first alveolus. Enum names are
// case-sensitive, so "all" is refused, and the message lists the accepted names in declaration
// order. Containers are not coerced: a single object is not taken as a one-element list. A null
// list element is an error too, and a number is not turned into text for a placeholder.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestBindingErrorTest,
    testing::Values(
        BindingErrorCase{
            "enumerationInAnotherCase",
            R"({"alveoli":[{"descriptors":[{"includeIf":{"operator":"all"}}]}]})",
            "Cannot bind JSON at '/alveoli/0/descriptors/0/includeIf/operator': unknown value "
            "'all': use one of ANY, ALL"},
        BindingErrorCase{"unknownAwaitOperator",
                         R"({"alveoli":[{"descriptors":[{"awaitConditions":[{"conditions":[
                             {"operatorType":"equals"}]}]}]}]})",
                         "Cannot bind JSON at "
                         "'/alveoli/0/descriptors/0/awaitConditions/0/conditions/0/operatorType': "
                         "unknown value 'equals': use one of EXISTS, MISSING, EQUALS, NOT_EQUALS, "
                         "EQUALS_IGNORE_CASE, NOT_EQUALS_IGNORE_CASE, CONTAINS"},
        BindingErrorCase{"objectWhereAListIsExpected", R"({"alveoli":{}})",
                         "Cannot bind JSON at '/alveoli': expected an array, got object"},
        BindingErrorCase{"patchThatIsNotAnArray",
                         R"({"alveoli":[{"patches":[{"patch":{"op":"remove"}}]}]})",
                         "Cannot bind JSON at '/alveoli/0/patches/0/patch': expected an array, "
                         "got object"},
        BindingErrorCase{"nullAlveolus", R"({"alveoli":[null]})",
                         "Cannot bind JSON at '/alveoli/0': expected an object for "
                         "Manifest.Alveolus, got null"},
        BindingErrorCase{"placeholderThatIsNotText", R"({"alveoli":[{"placeholders":{"a":1}}]})",
                         "Cannot bind JSON at '/alveoli/0/placeholders/a': expected a string, got "
                         "number"}),
    [](const auto& info) { return info.param.name; });

TEST(ManifestTest, absentAndEmptyDifferInEqualityAndWriting) {
    auto bare = jsonb().fromJson<M::Alveolus>(R"({"name":"a"})");
    auto empty = jsonb().fromJson<M::Alveolus>(R"({"name":"a","descriptors":[]})");
    // A missing descriptors list and an empty one are unequal, and the output below keeps them
    // apart by leaving out the missing key.
    EXPECT_FALSE(bare == empty);
    // chainDependencies is written although the input did not give it, because it always has a
    // value; the absent optional fields are left out.
    EXPECT_EQ(R"({"chainDependencies":false,"name":"a"})", jsonb().toJson(bare));
    EXPECT_EQ(R"({"chainDependencies":false,"descriptors":[],"name":"a"})", jsonb().toJson(empty));

    // interpolate has three states: unset, false and true. An explicit false must stay
    // distinguishable from unset, which is what hasInterpolateValue reports.
    auto unset = jsonb().fromJson<M::Descriptor>(R"({"name":"d"})");
    auto off = jsonb().fromJson<M::Descriptor>(R"({"name":"d","interpolate":false})");
    EXPECT_FALSE(unset == off);
    EXPECT_FALSE(unset.hasInterpolateValue());
    EXPECT_TRUE(off.hasInterpolateValue());
    // initInterpolate overwrites an existing value, here false with true. Code that wants to
    // respect an explicit setting has to ask hasInterpolateValue first.
    off.initInterpolate(true);
    EXPECT_EQ(std::optional<bool>(true), off.getInterpolate());
    unset.initInterpolate(true);
    // Once both hold true, nothing remains of how they got there: they compare equal and therefore
    // must hash equal.
    EXPECT_EQ(off, unset);
    EXPECT_EQ(off.hashCode(), unset.hashCode());
}

TEST(ManifestTest, writesKeysInLexicographicOrderAndBindsBackEqual) {
    // The keys are deliberately out of order, and some defaulted fields, such as operatorType and
    // the descriptor's type, are left out, so the written form differs from this input.
    auto text = R"({"alveoli":[{"version":"1","placeholders":{"k":"v"},"patches":[],
        "name":"a","interpolateDescriptors":true,"excludedDescriptors":[],"descriptors":[
        {"name":"d","interpolate":true,"awaitConditions":[{"conditions":[{"type":"JSON_POINTER",
        "value":"Active","pointer":"/status/phase"}]}],"includeIf":{"operator":"ANY",
        "conditions":[{"type":"SYSTEM_PROPERTY","key":"k","value":"","negate":true}]}}],
        "dependencies":[],"chainDependencies":false}],"requirements":[{"maxKelpforgeVersion":"2"}]})";
    auto manifest = jsonb().fromJson<M>(text);
    std::string written = jsonb().toJson(manifest);
    // Keys are sorted at each level, whatever the input order. The defaults filled in while
    // binding are now explicit: operatorType EQUALS, operator ALL and type kubernetes. Lists that
    // were given empty stay as [], and absent ones do not appear.
    EXPECT_EQ(
        R"({"alveoli":[{"chainDependencies":false,"dependencies":[],"descriptors":[{)"
        R"("await":false,"awaitConditions":[{"conditions":[{"operatorType":"EQUALS",)"
        R"("pointer":"/status/phase","type":"JSON_POINTER","value":"Active"}],"operator":"ALL"}],)"
        R"("awaitOnDelete":false,"includeIf":{"conditions":[{"key":"k","negate":true,)"
        R"("type":"SYSTEM_PROPERTY","value":""}],"operator":"ANY"},"interpolate":true,"name":"d",)"
        R"("type":"kubernetes"}],"excludedDescriptors":[],"interpolateDescriptors":true,"name":"a",)"
        R"("patches":[],"placeholders":{"k":"v"},"version":"1"}],)"
        R"("requirements":[{"maxKelpforgeVersion":"2"}]})",
        written);
    // Writing the defaults out must not change the meaning, so the second binding has to equal the
    // first and share its hash.
    auto again = jsonb().fromJson<M>(written);
    EXPECT_EQ(manifest, again);
    EXPECT_EQ(manifest.hashCode(), again.hashCode());

    // A descriptor made without a type is written without one and binds back with the default.
    M::Descriptor made(std::nullopt, "x", std::nullopt, true, false, std::nullopt, std::nullopt,
                       std::nullopt);
    EXPECT_EQ(R"({"await":true,"awaitOnDelete":false,"name":"x"})", jsonb().toJson(made));
    // The default type comes from binding, not from the constructor, so writing and reading this
    // object back does not give an equal one.
    EXPECT_EQ(std::optional<std::string>("kubernetes"),
              jsonb().fromJson<M::Descriptor>(jsonb().toJson(made)).getType());
}

TEST(ManifestTest, copySharesTheListsUntilTheCopyIsGivenItsOwn) {
    auto original = jsonb().fromJson<M::Alveolus>(
        R"({"name":"a","chainDependencies":true,"interpolateDescriptors":false,
            "descriptors":[{"name":"d"}],"excludedDescriptors":[{"name":"x"}]})");
    // Copies the fields but not the lists behind them, so both objects refer to the same
    // descriptors.
    auto copy = original.copy();
    EXPECT_EQ(original, copy);
    EXPECT_EQ(original.getDescriptors(), copy.getDescriptors()); // the same list, not a duplicate
    // The setter swaps the copy's reference for a new list instead of editing the shared one.
    // Changing the shared list in place would alter the original as well.
    copy.setExcludedDescriptors(M::share(std::vector<M::DescriptorRef>{{"*", "g:a:1"}}));
    // The original still lists "x" with no location, which shows that the replacement did not
    // reach it.
    EXPECT_EQ("[Manifest.DescriptorRef(name=x, location=null)]",
              json::detail::Codec<M::SharedList<M::DescriptorRef>>::text(
                  original.getExcludedDescriptors()));
    EXPECT_FALSE(original == copy);
    // Replacing one list leaves the others shared.
    EXPECT_EQ(original.getDescriptors(), copy.getDescriptors());
}

TEST(ManifestTest, enumerationsLookUpExactNamesInDeclarationOrder) {
    using configuration::enumValueOf;
    EXPECT_EQ(M::ConditionType::SYSTEM_PROPERTY, enumValueOf<M::ConditionType>("SYSTEM_PROPERTY"));
    // Lookup is case-sensitive and throws on an unknown name; there is no fallback value.
    EXPECT_THROW(enumValueOf<M::ConditionOperator>("all"), util::InvalidArgumentError);
    // ANY comes before ALL, so the order is that of the declaration and not alphabetical. The
    // parentheses protect the commas in the braces from the macro.
    EXPECT_EQ(
        (std::vector<M::ConditionOperator>{M::ConditionOperator::ANY, M::ConditionOperator::ALL}),
        configuration::enumValues<M::ConditionOperator>());
    EXPECT_EQ("NOT_EQUALS_IGNORE_CASE",
              configuration::enumName(M::JsonPointerOperator::NOT_EQUALS_IGNORE_CASE));
}

} // namespace
} // namespace kelpforge::core::descriptor
