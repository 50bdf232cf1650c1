#include "core/command/impl/DiffCommand.hpp"
#include "core/command/impl/Registrations.hpp"
#include "core/configuration/ConfigSource.hpp"
#include "core/json/JsonPatch.hpp"
#include "core/service/Registry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace kelpforge::core::command::impl {
namespace {

using json::Json;

// A diff command bound from its defaults and the given option values (keys after
// "kelpforge.diff.").
std::shared_ptr<DiffCommand> diffCommand(service::Registry& registry,
                                         const std::map<std::string, std::string>& options = {}) {
    registry.start();
    auto& properties =
        registry.config().find<configuration::ConfigurableConfigSource>()->properties();
    for (const auto& [key, value] : options) {
        properties["kelpforge.diff." + key] = value;
    }
    return std::static_pointer_cast<DiffCommand>(
        registry.createCommand(*registry.findCommand("diff")));
}

struct ComparisonCase {
    std::string name;
    std::string actual;
    std::string expected;
    std::map<std::string, std::string> options;
    std::string patch; // the filtered patch, compact
};

class DiffComparisonCaseTest : public testing::TestWithParam<ComparisonCase> {};

TEST_P(DiffComparisonCaseTest, GivesTheFilteredPatch) {
    const auto& c = GetParam();
    service::Registry registry(registrations());
    auto command = diffCommand(registry, c.options);
    Json patch = command->comparison().compare(Json::parse(c.expected), Json::parse(c.actual));
    EXPECT_EQ(patch.dump(), c.patch);
}

const std::string kManaged =
    R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"web","namespace":"default",
    "uid":"u-1","resourceVersion":"7","generation":2,"creationTimestamp":"2026-01-01T00:00:00Z",
    "managedFields":[{"manager":"kubectl"}],"annotations":{"a":"b"},
    "labels":{"app":"web","kelpforge.timestamp":"1","kelpforge.root.alveolus.name":"app",
    "kelpforge.root.alveolus.version":"1.0"}},"data":{"k":"v"},"status":{"phase":"x"}})";

INSTANTIATE_TEST_SUITE_P(
    Cases, DiffComparisonCaseTest,
    testing::Values(
        ComparisonCase{"ManagedDataAndOwnLabelsOnly",
                       kManaged,
                       R"({"apiVersion":"v1","kind":"ConfigMap","data":{"k":"v"},
                       "metadata":{"name":"web","namespace":"default","labels":{"app":"web"}}})",
                       {},
                       "[]"},
        // Applied without labels, the live object holds only ours: stripped, nothing is left.
        ComparisonCase{"NoLabelsInTheDescriptor",
                       R"({"kind":"ConfigMap","metadata":{"name":"web","labels":{
                       "kelpforge.timestamp":"1","kelpforge.root.alveolus.name":"app",
                       "kelpforge.root.alveolus.version":"1.0"}}})",
                       R"({"kind":"ConfigMap","metadata":{"name":"web"}})",
                       {},
                       "[]"},
        ComparisonCase{"MemberOrderAndNullMembers",
                       R"({"b":1,"a":{"y":2,"x":1}})",
                       R"({"a":{"x":1,"y":2,"z":null},"b":1,"c":null})",
                       {},
                       "[]"},
        ComparisonCase{"ArraysComparedByPosition",
                       R"({"l":["a","b","c"]})",
                       R"({"l":["b","a","c"]})",
                       {},
                       R"([{"op":"replace","path":"/l/0","value":"b"},)"
                       R"({"op":"replace","path":"/l/1","value":"a"}])"},
        ComparisonCase{"ArrayRemovalsFromTheHighestIndex",
                       R"({"l":[1,2,3,4]})",
                       R"({"l":[1]})",
                       {},
                       R"([{"op":"remove","path":"/l/3"},{"op":"remove","path":"/l/2"},)"
                       R"({"op":"remove","path":"/l/1"}])"},
        ComparisonCase{"ServerDefaultRemovedIsNoDifference",
                       R"({"spec":{"template":{"spec":{"dnsPolicy":"ClusterFirst"}}}})",
                       R"({"spec":{"template":{"spec":{}}}})",
                       {},
                       "[]"},
        ComparisonCase{"ServerDefaultAddedIsADifference",
                       R"({"spec":{}})",
                       R"({"spec":{"dnsPolicy":"None"}})",
                       {},
                       R"([{"op":"add","path":"/spec/dnsPolicy","value":"None"}])"},
        ComparisonCase{"LoneProtectionFinalizer",
                       R"({"metadata":{"finalizers":["kubernetes.io/pvc-protection"]}})",
                       R"({"metadata":{}})",
                       {},
                       "[]"},
        ComparisonCase{"LoneProtectionFinalizerKeptWithoutEmptyRemovals",
                       R"({"metadata":{"finalizers":["kubernetes.io/pvc-protection"]}})",
                       R"({"metadata":{}})",
                       {{"ignoreEmptyRemovals", "false"}},
                       R"([{"op":"remove","path":"/metadata/finalizers"}])"},
        ComparisonCase{"TwoFinalizersAreADifference",
                       R"({"metadata":{"finalizers":["kubernetes.io/pvc-protection","x"]}})",
                       R"({"metadata":{}})",
                       {},
                       R"([{"op":"remove","path":"/metadata/finalizers"}])"},
        ComparisonCase{"EmptyLeftovers",
                       R"({"a":{},"b":[],"c":{"status":{"x":1}},"d":1})",
                       R"({"d":1})",
                       {},
                       "[]"},
        ComparisonCase{"MissingObjectAddsEveryMemberInNameOrder",
                       "{}",
                       R"({"kind":"ConfigMap","apiVersion":"v1","metadata":{"name":"x"}})",
                       {},
                       R"([{"op":"add","path":"/apiVersion","value":"v1"},)"
                       R"({"op":"add","path":"/kind","value":"ConfigMap"},)"
                       R"({"op":"add","path":"/metadata","value":{"name":"x"}}])"},
        ComparisonCase{"UnsetIgnoredPointersKeepsStatus",
                       R"({"status":{"phase":"a"}})",
                       R"({"status":{"phase":"b"}})",
                       {{"ignoredPointers", "<unset>"}},
                       R"([{"op":"replace","path":"/status/phase","value":"b"}])"},
        ComparisonCase{"CustomPointersAreAdded",
                       R"({"a":1,"b":1})",
                       R"({"a":2,"b":2})",
                       {{"customIgnoredPointers", "/a"}},
                       R"([{"op":"replace","path":"/b","value":2}])"},
        ComparisonCase{"CustomSuffixesBesideUnsetAreUsed",
                       R"({"s":{"x":1,"y":1}})",
                       R"({"s":{"x":2,"y":2}})",
                       {{"customIgnorableAttributes", "<unset>,/x"}},
                       R"([{"op":"replace","path":"/s/y","value":2}])"},
        ComparisonCase{"EscapedMemberNames",
                       R"({"a/b":1,"c~d":1})",
                       R"({"a/b":2,"c~d":2})",
                       {},
                       R"([{"op":"replace","path":"/a~1b","value":2},)"
                       R"({"op":"replace","path":"/c~0d","value":2}])"}),
    [](const auto& info) { return info.param.name; });

TEST(DiffComparisonTest, PatchTurnsThePreparedLiveObjectIntoTheExpectedOne) {
    Json actual = Json::parse(R"({"l":[1,2,3,4,{"a":[5,6,7]}],"m":{"x":1,"y":[1]},"n":"v"})");
    Json expected = Json::parse(R"({"l":[9,2],"m":{"y":[1,2,3],"z":true},"o":{"p":[]}})");
    Json patch = DiffComparison::doDiff(actual, expected);
    EXPECT_EQ(json::JsonPatch(patch).apply(actual), expected) << patch.dump();
}

TEST(DiffComparisonTest, CanonicalFormSortsByUtf16CodeUnits) {
    // U+1F600 is a surrogate pair (0xD83D...) and sorts before U+FF5E in UTF-16, not in UTF-8.
    Json value = Json::parse(R"({"\uff5e":1,"\ud83d\ude00":2,"B":[{"z":1,"a":null}],"a":3})");
    EXPECT_EQ(DiffComparison::sortObjects(value).dump(),
              Json::parse(R"({"B":[{"z":1}],"a":3,"\ud83d\ude00":2,"\uff5e":1})").dump());
}

TEST(DiffComparisonTest, BadPointerFailsTheCreation) {
    service::Registry registry(registrations());
    EXPECT_THROW(diffCommand(registry, {{"customIgnoredPointers", "metadata"}}),
                 util::InvalidArgumentError);
}

TEST(DiffComparisonTest, MemoComputesEachItemOnce) {
    DiffCommand::Memo memo;
    DiffCommand::Item item{"ConfigMap",
                           "default",
                           "web",
                           Json::object(),
                           nullptr,
                           std::make_shared<const DiffCommand::LoadedDescriptor>(
                               DiffCommand::Manifest::Descriptor{}, "", "json", "", "")};
    int calls = 0;
    auto compute = [&] {
        ++calls;
        return Json::array({1});
    };
    EXPECT_EQ(memo.computeIfAbsent(item, compute), Json::array({1}));
    EXPECT_EQ(memo.computeIfAbsent(item, compute), Json::array({1}));
    EXPECT_EQ(calls, 1);
}

} // namespace
} // namespace kelpforge::core::command::impl
