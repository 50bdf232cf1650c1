#include "core/kube/KubeClient.hpp"

#include "core/kube/ResourceClientFixture.hpp"
#include "core/util/Errors.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace kelpforge::core::kube {
namespace {

using namespace std::chrono_literals;

using json::Json;
using lang::Future;
using testing::object;
using testing::ResourceClientFixture;
using util::InvalidArgumentError;
using util::InvalidStateError;

// Shared base of the fixture tests here. It adds one helper, so a table row can look at the raw
// and prepared form of an object without writing its own callback.
class KubeClientTest : public ResourceClientFixture {
protected:
    // The items the fan-out hands to its callback, in call order.
    std::vector<KubeClient::DescriptorItem>
    items(KubeClient& kube, const std::string& content, const std::string& extension,
          const std::optional<std::string>& prefix = std::string("Applying")) {
        // The callback captures this vector by reference, so the helper must block on the joined
        // future before it returns. The timeout turns a fan-out that never completes into a test
        // failure instead of a hang.
        std::vector<KubeClient::DescriptorItem> seen;
        kube.forDescriptorWithOriginal(prefix, content, extension,
                                       [&](const KubeClient::DescriptorItem& item) {
                                           seen.push_back(item);
                                           // An already completed future lets the fan-out finish
                                           // without outside help; its value is ignored, because
                                           // only the items matter here.
                                           return Future<int>::completed(1);
                                       })
            .get(5s);
        return seen;
    }
};

// --- Implicit drops ---

struct DropCase {
    std::string name;
    // A table row cannot pass an empty setting on to the client: the test leaves the key out in
    // that case, and the default applies.
    std::string setting; // empty: the default
    std::string input;
    std::string prepared; // expected compact JSON, or the start of the start-up error
    // When true, building the client must throw, and the input is not used at all.
    bool initFails = false;
};

// Deriving from both bases gives the value-parameterised test the server fixture as well as its
// table row; the other parameterised classes below follow the same pattern.
class KubeClientDropTest : public KubeClientTest, public ::testing::WithParamInterface<DropCase> {};

// Runs one row in one of two ways. A start-up row only builds a client and checks the error; an
// ordinary row sends a single object through the fan-out and compares both forms, so its input
// must yield exactly one item.
TEST_P(KubeClientDropTest, preparesEachObject) {
    const auto& c = GetParam();
    std::map<std::string, std::string> settings;
    if (!c.setting.empty()) {
        settings["kelpforge.kube.implicitlyDroppedAttributes"] = c.setting;
    }
    if (c.initFails) {
        try {
            client(settings);
            // FAIL returns from the test body, so this line is reached only when no exception was
            // thrown. The setting is checked while the client is built, not when the first object
            // arrives.
            FAIL() << "the start-up accepted " << c.setting;
        } catch (const InvalidArgumentError& e) {
            // A reverse search limited to position 0 returns 0 only if the message begins with the
            // expected text. The rest of the message may vary, and it is printed on a mismatch.
            EXPECT_EQ(std::string(e.what()).rfind(c.prepared, 0), 0u) << e.what();
        }
        return;
    }
    // The handle returned by the client factory is a temporary. It lives to the end of this full
    // expression, which covers the whole fan-out including its wait.
    auto seen = items(*client(settings), c.input, "json");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].raw, Json::parse(c.input)) << "raw is the object as read";
    // Comparing the dumped text rather than the value also pins member order: the remaining
    // members must keep their input order, such as kind before data.
    EXPECT_EQ(seen[0].prepared.dump(), c.prepared);
}

// Holds two dollar-prefixed members around ordinary ones. By default both go and the rest stays in
// place; with the setting none, the same text must come back unchanged.
const std::string kSchemaObject =
    R"({"$schema":"s","kind":"ConfigMap","$kelpforgeIgnoredLintingRules":["r"],"data":{"a":"1"}})";
// A JSON Patch whose first operation guards the second. On a Secret the test passes and data is
// removed; on a ConfigMap it fails, and the object must come through whole instead of raising an
// error.
const std::string kTestThenRemove =
    R"([{"op":"test","path":"/kind","value":"Secret"},{"op":"remove","path":"/data"}])";

// Items are either pointers or patch documents, joined by a bar. A pointer that leads nowhere is
// no error: in /metadata/name/x the name is a string without members, and /items/1 is past the end
// of a one-element array, so that object stays as it was. With /a||/b the empty middle item
// removes nothing, while a and b go and c remains. A blank item, or a blank in front of the slash,
// is rejected at start-up, because items are not trimmed.
INSTANTIATE_TEST_SUITE_P(
    Cases, KubeClientDropTest,
    ::testing::Values(
        DropCase{"DefaultDropsSchemaAndLintingRules", "", kSchemaObject,
                 R"({"kind":"ConfigMap","data":{"a":"1"}})"},
        DropCase{"DefaultLeavesOtherObjectsEqual", "", R"({"kind":"ConfigMap","b":1})",
                 R"({"kind":"ConfigMap","b":1})"},
        DropCase{"NoneDropsNothing", "none", kSchemaObject, kSchemaObject},
        DropCase{"PointerToAnAnnotation", "/metadata/annotations/drop.me",
                 R"({"metadata":{"annotations":{"drop.me":"x","keep":"y"}}})",
                 R"({"metadata":{"annotations":{"keep":"y"}}})"},
        DropCase{"PointerMissingLeavesTheObject", "/metadata/annotations/drop.me",
                 R"({"metadata":{"name":"n"}})", R"({"metadata":{"name":"n"}})"},
        DropCase{"PointerThroughAValueLeavesTheObject", "/metadata/name/x|/items/1",
                 R"({"metadata":{"name":"n"},"items":[0]})",
                 R"({"metadata":{"name":"n"},"items":[0]})"},
        DropCase{"PointerIntoAnArray", "/items/0/drop", R"({"items":[{"drop":1,"keep":2}]})",
                 R"({"items":[{"keep":2}]})"},
        DropCase{"PatchDocumentOnItsKind", kTestThenRemove,
                 R"({"kind":"Secret","data":{"a":"b"},"type":"Opaque"})",
                 R"({"kind":"Secret","type":"Opaque"})"},
        DropCase{"PatchDocumentOtherKind", kTestThenRemove, R"({"kind":"ConfigMap","data":{}})",
                 R"({"kind":"ConfigMap","data":{}})"},
        DropCase{"EmptyItemBetweenRemovesNothing", "/a||/b", R"({"a":1,"b":2,"c":3})",
                 R"({"c":3})"},
        DropCase{"BlankBeforeThePointerFailsStartUp", " /a", "", "Invalid item \" /a\"", true},
        DropCase{"BlankItemFailsStartUp", "/a| ", "", "Invalid item \" \"", true},
        DropCase{"NotAPatchDocumentFailsStartUp", "[{\"op\":\"drop\"}]", "",
                 "Invalid item \"[{\\\"op\\\":\\\"drop\\\"}]\"", true},
        DropCase{"UnreadableDocumentFailsStartUp", "[nope", "", "Invalid item \"[nope\"", true}),
    [](const auto& info) { return info.param.name; });

// Pins the splitting rule on its own, without a client or server. Empty pieces between others are
// kept and trailing empty ones are discarded.
TEST(KubeClientDropItemsTest, splitsAsTheSettingIsDocumented) {
    using Items = std::vector<std::string>;
    EXPECT_EQ(KubeClient::dropItems("/a|/b"), (Items{"/a", "/b"}));
    // The pieces are /a, empty, /b, empty, empty. The last two are trailing and vanish, while the
    // empty one in the middle keeps its place.
    EXPECT_EQ(KubeClient::dropItems("/a||/b||"), (Items{"/a", "", "/b"}));
    EXPECT_EQ(KubeClient::dropItems(""), (Items{""}));
    // Splitting gives nothing but empty pieces, so all of them count as trailing and the list ends
    // up empty.
    EXPECT_EQ(KubeClient::dropItems("||"), Items{});
    EXPECT_EQ(KubeClient::dropItems("none"), Items{});
    // The word none switches dropping off only when it is the entire setting; next to another item
    // it is kept as an ordinary item.
    EXPECT_EQ(KubeClient::dropItems("none|/a"), (Items{"none", "/a"}));
}

// --- Text intake ---

struct IntakeCase {
    std::string name;
    std::string content;
    std::string extension;
    std::vector<std::string> kinds; // kinds handed to the callback, in order
    std::string error;              // expected start of the error message, when it fails
    // False asks for the parser's own message instead of the one that gives just the size of the
    // text and the position.
    bool logOnParsingError = true;
};

class KubeClientIntakeTest : public KubeClientTest,
                             public ::testing::WithParamInterface<IntakeCase> {};

// Records the kinds in callback order and compares them with the row. A failing row must fail
// before the first callback, so a bad element late in an array cannot leave earlier objects
// already processed.
TEST_P(KubeClientIntakeTest, turnsTextIntoObjects) {
    const auto& c = GetParam();
    auto kube = client(
        {{"kelpforge.kube.logDescriptorOnParsingError", c.logOnParsingError ? "true" : "false"}});
    std::vector<std::string> kinds;
    // The error may surface from the call itself or from waiting on its future; the try block
    // covers both, so a row need not say which.
    try {
        auto result = kube->forDescriptor(std::nullopt, c.content, c.extension, [&](const Json& o) {
            // The fallback keeps an object without a kind visible in the recorded list instead of
            // throwing inside the callback.
            kinds.push_back(o.value("kind", "?"));
            return Future<int>::completed(0);
        });
        auto values = result.get(5s);
        // The join must give one result per callback, including zero results for an empty array.
        EXPECT_EQ(values.size(), kinds.size());
        EXPECT_TRUE(c.error.empty()) << "expected the error " << c.error;
    } catch (const util::KelpforgeError& e) {
        ASSERT_FALSE(c.error.empty()) << e.what();
        EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
        // Parsing happens before any callback.
        EXPECT_TRUE(kinds.empty());
        return;
    }
    EXPECT_EQ(kinds, c.kinds);
}

// The extension is matched exactly: json selects the strict parser, while JSON or no extension
// reads YAML. Documents and top-level sequences are split into objects, but a List kind stays a
// single object. The reported size is that of the untrimmed text: 2 blanks, 16 characters from the
// brace to the end of the value, and 1 newline make 19 bytes. A YAML syntax error keeps its own
// message even with the setting at its default.
INSTANTIATE_TEST_SUITE_P(
    Cases, KubeClientIntakeTest,
    ::testing::Values(
        IntakeCase{"JsonObject", "  {\"kind\": \"A\"}\n", "json", {"A"}},
        IntakeCase{"YamlUnderJsonExtensionFails",
                   "kind: A",
                   "json",
                   {},
                   "Can't read a descriptor of 7 bytes: Invalid JSON at "},
        IntakeCase{"UpperCaseExtensionReadsYaml", "kind: A", "JSON", {"A"}},
        IntakeCase{"NoExtensionReadsYaml", "kind: A", "", {"A"}},
        IntakeCase{"TwoDocumentsInOrder", "kind: A\n---\nkind: B\n", "yaml", {"A", "B"}},
        IntakeCase{"TrailingSeparatorIsNoDocument", "kind: A\n---\n", "yaml", {"A"}},
        IntakeCase{"SequenceOfMappings", "- kind: A\n- kind: B\n", "yaml", {"A", "B"}},
        IntakeCase{"ListKindIsOneObject", "kind: List\nitems: [{kind: A}]\n", "yaml", {"List"}},
        IntakeCase{"EmptyArrayCallsNothing", "[]", "json", {}},
        IntakeCase{"PlainScalar", "word", "yaml", {}, "Unsupported json type for apply: \"word\""},
        IntakeCase{"NullDocument", "~", "yaml", {}, "Unsupported json type for apply: null"},
        IntakeCase{"ArrayWithANumberStartsNothing",
                   "[{\"kind\":\"A\"}, 3]",
                   "json",
                   {},
                   "Unsupported json type for apply: 3"},
        // The text may hold resolved secrets: the error gives its size and the position only.
        IntakeCase{"ParseErrorGivesTheUntrimmedSizeNotTheText",
                   "  {\"kind\": \"s3cr3t\n",
                   "json",
                   {},
                   "Can't read a descriptor of 19 bytes: Invalid JSON at "},
        IntakeCase{
            "ParseErrorUnchangedWhenAsked", "{\"kind\": ", "json", {}, "Invalid JSON", false},
        IntakeCase{"YamlSyntaxErrorUnchanged", "a: [", "yaml", {}, "Invalid YAML at line"}),
    [](const auto& info) { return info.param.name; });

TEST_F(KubeClientTest, arrayResultsComeInCompletionOrderAndFailuresAreJoined) {
    auto kube = client();
    // One promise per kind, created on first access by the map. The test completes them by hand
    // and so decides the order in which objects finish.
    std::map<std::string, lang::Promise<std::string>> pending;
    auto fanOut = [&](const std::string& text) {
        return kube->forDescriptor("Applying", text, "yaml", [&](const Json& o) {
            return pending[o.at("kind").get<std::string>()].future();
        });
    };
    // B is completed before A, so the results are b, a although A comes first in the text. Callers
    // therefore cannot match results to documents by index.
    auto result = fanOut("kind: A\n---\nkind: B\n");
    EXPECT_FALSE(result.isDone());
    pending["B"].complete("b");
    pending["A"].complete("a");
    EXPECT_EQ(result.get(5s), (std::vector<std::string>{"b", "a"}));

    // Promises that are already complete must go, or the next fan-out would get their old futures
    // back under the same kinds.
    pending.clear();
    auto failing = fanOut("kind: A\n---\nkind: B\n");
    // A fails first while B is still open, which shows that the join does not stop at the first
    // failure. Its error is delivered only once B has finished too.
    pending["A"].fail(InvalidStateError("a broke"));
    EXPECT_FALSE(failing.isDone()) << "the join waits for every object";
    pending["B"].complete("b");
    try {
        failing.get(5s);
        FAIL() << "a failed object fails the join";
    } catch (const InvalidStateError& e) {
        EXPECT_EQ(std::string(e.what()), "a broke");
    }

    // A single object's failure is passed on unchanged.
    pending.clear();
    auto single = fanOut("kind: A");
    pending["A"].fail(InvalidArgumentError("alone"));
    EXPECT_THROW(single.get(5s), InvalidArgumentError);
}

// --- Custom metadata ---

struct MetadataCase {
    std::string name;
    // Name of the member below metadata that receives the given labels.
    std::string point;
    std::string descriptor;
    std::map<std::string, std::string> labels;
    std::string expected; // compact JSON, member order included; empty: an error
};

class KubeClientMetadataTest : public KubeClientTest,
                               public ::testing::WithParamInterface<MetadataCase> {};

// Checks injection as text, because member order is part of the result. The descriptor is compared
// with a fresh parse afterwards, so the method has to work on a copy.
TEST_P(KubeClientMetadataTest, injectsInOrder) {
    const auto& c = GetParam();
    auto kube = client({{"kelpforge.kube.customMetadataInjectionPoint", c.point}});
    auto descriptor = Json::parse(c.descriptor);
    if (c.expected.empty()) {
        EXPECT_THROW(kube->injectMetadata(descriptor, c.labels), InvalidArgumentError);
        return;
    }
    EXPECT_EQ(kube->injectMetadata(descriptor, c.labels).dump(), c.expected);
    EXPECT_EQ(descriptor, Json::parse(c.descriptor)) << "the argument is not changed";
}

// Members of the object and of metadata are sorted by name, but a map that is not the injection
// point keeps its own order, as b before a shows. Given labels are appended: from z=old and
// app=web, with m=1 and z=new, comes app, m, z. A missing point is added after the sorting, hence
// labels behind name. Sorting goes by UTF-16 units: U+1F600 starts with D83D and so precedes
// U+FF41, the reverse of UTF-8 byte order.
INSTANTIATE_TEST_SUITE_P(
    Cases, KubeClientMetadataTest,
    ::testing::Values(
        MetadataCase{
            "GivenLabelsWinAndComeLast",
            "labels",
            R"({"kind":"K","apiVersion":"v1","metadata":{"name":"n","labels":{"z":"old","app":"web"}}})",
            {{"z", "new"}, {"m", "1"}},
            R"({"apiVersion":"v1","kind":"K","metadata":{"labels":{"app":"web","m":"1","z":"new"},"name":"n"}})"},
        MetadataCase{"NoLabelsMemberGoesLast",
                     "labels",
                     R"({"metadata":{"name":"n","annotations":{"b":"1"}}})",
                     {},
                     R"({"metadata":{"annotations":{"b":"1"},"name":"n","labels":{}}})"},
        MetadataCase{
            "AnnotationsPoint",
            "annotations",
            R"({"metadata":{"labels":{"b":"1","a":"2"},"annotations":{"z":"0"}}})",
            {{"k", "v"}},
            R"({"metadata":{"annotations":{"z":"0","k":"v"},"labels":{"b":"1","a":"2"}}})"},
        MetadataCase{"Utf16OrderOfNames",
                     "labels",
                     "{\"metadata\":{\"labels\":{}},\"\xef\xbd\x81\":1,\"\xf0\x9f\x98\x80\":2}",
                     {},
                     "{\"metadata\":{\"labels\":{}},\"\xf0\x9f\x98\x80\":2,\"\xef\xbd\x81\":1}"},
        MetadataCase{"NoMetadataOnlyReordered",
                     "labels",
                     R"({"kind":"K","apiVersion":"v1"})",
                     {{"a", "b"}},
                     R"({"apiVersion":"v1","kind":"K"})"},
        MetadataCase{"MetadataNotAnObject", "labels", R"({"metadata":"x"})", {}, ""},
        MetadataCase{"PointNotAnObject", "labels", R"({"metadata":{"labels":[]}})", {}, ""}),
    [](const auto& info) { return info.param.name; });

// --- Verbose lines ---

TEST_F(KubeClientTest, verboseLinesMaskSecretsAloneInListsAndInArrays) {
    auto kube = client({{"kelpforge.kube.verbose", "true"}});
    const std::vector<std::pair<std::string, std::string>> texts{
        {"kind: Secret\nmetadata: {name: s}\ndata: {password: aHVudGVyMg==}\nstringData: {token: "
         "hunter2}\n",
         "yaml"},
        {"kind: List\nitems:\n- kind: ConfigMap\n  data: {a: visible}\n- kind: Secret\n  data: "
         "{password: aHVudGVyMg==}\n",
         "yaml"},
        {R"([{"kind":"ConfigMap","data":{"a":"visible"}},{"kind":"Secret","stringData":{"t":"hunter2"}}])",
         "json"},
        {"kind: Secret\ndata: {password: aHVudGVyMg==}\n---\nkind: SecretList\nitems: [{data: {x: "
         "hunter2}}]\n",
         "yaml"},
    };
    for (const auto& [text, extension] : texts) {
        items(*kube, text, extension);
    }
    // Runs last and without a prefix, so its first line is the one exception to the usual heading
    // and can be found as the second line from the end.
    items(*kube, "kind: ConfigMap\ndata: {a: visible}\n", "yaml", std::nullopt);
    auto lines = messages(logging::Level::INFO);
    // Two lines per call, the text as given and then the loaded objects. With four texts and the
    // extra call that makes 10, and the index arithmetic below relies on this pairing.
    ASSERT_EQ(lines.size(), 2 * (texts.size() + 1));
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].find("hunter2"), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].find("aHVudGVyMg"), std::string::npos) << lines[i];
        // Even lines start with the Applying heading and odd ones with the Loaded heading. Of the
        // 10 lines, index 8 is even but fails i + 2 < 10, so there the search must find nothing:
        // that call had no prefix.
        EXPECT_EQ(
            lines[i].rfind(i % 2 == 0 ? "Applying descriptor\n" : "Loaded descriptor(s)\n", 0),
            i + 2 < lines.size() || i % 2 == 1 ? 0u : std::string::npos)
            << lines[i];
    }
    EXPECT_NE(lines[1].find("\"password\":\"***\""), std::string::npos) << lines[1];
    EXPECT_NE(lines[3].find("\"a\":\"visible\""), std::string::npos) << "only Secrets are masked";
    EXPECT_EQ(lines[lines.size() - 2], "null descriptor\nkind: ConfigMap\ndata: {a: visible}\n")
        << "a text without a Secret is logged as given";
}

// Equality and hash follow the content of both forms, so two separately built items match, and the
// same raw object with another prepared form does not. The text form masks the data values but
// keeps their keys.
TEST_F(KubeClientTest, descriptorItemIsAValueWithAMaskedTextForm) {
    auto secret = Json::parse(R"({"kind":"Secret","data":{"k":"c2VjcmV0"}})");
    KubeClient::DescriptorItem a{secret, Json::parse(R"({"kind":"Secret"})")};
    KubeClient::DescriptorItem b{secret, Json::parse(R"({"kind":"Secret"})")};
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hashCode(), b.hashCode());
    EXPECT_FALSE(a == (KubeClient::DescriptorItem{secret, secret}));
    EXPECT_EQ(
        a.toString(),
        R"(KubeClient.DescriptorItem(raw={"kind":"Secret","data":{"k":"***"}}, prepared={"kind":"Secret"}))");
}

// --- Addressing ---

struct UrlCase {
    std::string name;
    std::map<std::string, std::string> settings;
    std::string descriptor;
    std::string collection; // "{base}" stands for the stand-in's URL
    bool customKind = false;
};

class KubeClientUrlTest : public KubeClientTest, public ::testing::WithParamInterface<UrlCase> {};

// Resolves one descriptor and checks both URLs. The object URL is always the collection plus a
// slash and the name, so each row needs a metadata.name even where only the collection is of
// interest.
TEST_P(KubeClientUrlTest, resolvesTheCollection) {
    const auto& c = GetParam();
    if (c.customKind) {
        defineCustomKind("example.com", "Widget", "widgets");
    }
    auto descriptor = Json::parse(c.descriptor);
    auto address = client(c.settings)->resolveAddress(descriptor).get(10s);
    std::string expected = c.collection;
    // The placeholder is 6 characters long and gives way to the server's address, which is known
    // only at run time. A row with a complete URL is compared as written.
    if (expected.starts_with("{base}")) {
        expected = server_.baseUrl() + expected.substr(6);
    }
    EXPECT_EQ(address.collectionUrl, expected);
    EXPECT_EQ(address.objectUrl,
              expected + "/" + descriptor["metadata"]["name"].get<std::string>());
}

const std::map<std::string, std::string> kDryRun{{"kelpforge.kube.dryRun", "true"}};

// The core version v1 sits below /api and named groups below /apis. The namespace enters the path
// only for namespaced kinds: a Node given namespace web still resolves to /api/v1/nodes. Without
// an apiVersion the kind decides, so CronJob leads to batch/v1. A mapping replaces the collection
// literally: a Deployment in web lands in prod, and ${namespace} is not expanded. Mapping keys
// must match exactly; neither ingresses nor Ingresss applies to an Ingress, which keeps its normal
// path.
INSTANTIATE_TEST_SUITE_P(
    Cases, KubeClientUrlTest,
    ::testing::Values(
        UrlCase{
            "BuiltInDeploymentInNamespace", kDryRun,
            R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d","namespace":"web"}})",
            "{base}/apis/apps/v1/namespaces/web/deployments"},
        UrlCase{"BuiltInNodeHasNoNamespace", kDryRun,
                R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"n1","namespace":"web"}})",
                "{base}/api/v1/nodes"},
        UrlCase{
            "BuiltInClusterRoleByItsApiVersion", kDryRun,
            R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"ClusterRole","metadata":{"name":"r"}})",
            "{base}/apis/rbac.authorization.k8s.io/v1/clusterroles"},
        UrlCase{"BuiltInNamespaceHasNoNamespace", kDryRun,
                R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"hello"}})",
                "{base}/api/v1/namespaces"},
        UrlCase{
            "BuiltInStorageClassWithItsPlural", kDryRun,
            R"({"apiVersion":"storage.k8s.io/v1","kind":"StorageClass","metadata":{"name":"fast"}})",
            "{base}/apis/storage.k8s.io/v1/storageclasses"},
        UrlCase{
            "BuiltInPriorityClassWithItsPlural", kDryRun,
            R"({"apiVersion":"scheduling.k8s.io/v1","kind":"PriorityClass","metadata":{"name":"p"}})",
            "{base}/apis/scheduling.k8s.io/v1/priorityclasses"},
        UrlCase{
            "BuiltInCustomResourceDefinitionByItsApiVersion", kDryRun,
            R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition","metadata":{"name":"widgets.example.com"}})",
            "{base}/apis/apiextensions.k8s.io/v1/customresourcedefinitions"},
        UrlCase{
            "BuiltInClusterScopedKindOfAnotherGroupVersion", kDryRun,
            R"({"apiVersion":"admissionregistration.k8s.io/v1beta1","kind":"ValidatingWebhookConfiguration","metadata":{"name":"v"}})",
            "{base}/apis/admissionregistration.k8s.io/v1beta1/validatingwebhookconfigurations"},
        UrlCase{"BuiltInClusterScopedKindWithoutApiVersion", kDryRun,
                R"({"kind":"IngressClass","metadata":{"name":"nginx","namespace":"web"}})",
                "{base}/apis/networking.k8s.io/v1/ingressclasses"},
        UrlCase{
            "IngressWithoutDiscoveryByItsGroupAndPlural", kDryRun,
            R"({"apiVersion":"networking.k8s.io/v1","kind":"Ingress","metadata":{"name":"i","namespace":"web"}})",
            "{base}/apis/networking.k8s.io/v1/namespaces/web/ingresses"},
        UrlCase{
            "NetworkPolicyWithoutDiscovery", kDryRun,
            R"({"apiVersion":"networking.k8s.io/v1","kind":"NetworkPolicy","metadata":{"name":"n","namespace":"web"}})",
            "{base}/apis/networking.k8s.io/v1/namespaces/web/networkpolicies"},
        UrlCase{
            "EndpointsWithoutDiscovery", kDryRun,
            R"({"apiVersion":"v1","kind":"Endpoints","metadata":{"name":"e","namespace":"web"}})",
            "{base}/api/v1/namespaces/web/endpoints"},
        UrlCase{
            "GatewayWithoutDiscovery", kDryRun,
            R"({"apiVersion":"gateway.networking.k8s.io/v1","kind":"Gateway","metadata":{"name":"g","namespace":"web"}})",
            "{base}/apis/gateway.networking.k8s.io/v1/namespaces/web/gateways"},
        UrlCase{"CronJobIsBatchV1", kDryRun,
                R"({"kind":"CronJob","metadata":{"name":"c","namespace":"web"}})",
                "{base}/apis/batch/v1/namespaces/web/cronjobs"},
        UrlCase{"ConnectionNamespaceWhenNoneIsGiven",
                {{"kelpforge.kube.dryRun", "true"}, {"kelpforge.kube.namespace", "team"}},
                R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c"}})",
                "{base}/api/v1/namespaces/team/configmaps"},
        UrlCase{
            "LearntIngress",
            {},
            R"({"apiVersion":"networking.k8s.io/v1","kind":"Ingress","metadata":{"name":"i","namespace":"web"}})",
            "{base}/apis/networking.k8s.io/v1/namespaces/web/ingresses"},
        UrlCase{
            "LearntCustomKind",
            {},
            R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w","namespace":"web"}})",
            "{base}/apis/example.com/v1/namespaces/web/widgets",
            true},
        UrlCase{"LearntClusterScopedFromTheCore",
                {},
                R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"web"}})",
                "{base}/api/v1/namespaces"},
        UrlCase{
            "MappingIsOneFixedCollection",
            {{"kelpforge.kube.resourceMapping",
              "deployments = /apis/apps/v1/namespaces/prod/deployments"}},
            R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d","namespace":"web"}})",
            "{base}/apis/apps/v1/namespaces/prod/deployments"},
        UrlCase{
            "MappingWithHttpIsTheWholeUrl",
            {{"kelpforge.kube.resourceMapping",
              "widgets=http://elsewhere.example:8080/w/${namespace}"}},
            R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w","namespace":"web"}})",
            "http://elsewhere.example:8080/w/${namespace}",
            true},
        UrlCase{
            "MappingOnlyUnderTheExactKey",
            {{"kelpforge.kube.dryRun", "true"},
             {"kelpforge.kube.resourceMapping", "ingresses=/x\nIngresss=/y"}},
            R"({"apiVersion":"networking.k8s.io/v1","kind":"Ingress","metadata":{"name":"i","namespace":"web"}})",
            "{base}/apis/networking.k8s.io/v1/namespaces/web/ingresses"}),
    [](const auto& info) { return info.param.name; });

// A kind name alone does not settle the scope. The built-in StorageClass has no namespace, yet the
// one in example.com is namespaced, and what the server reports has to win or the path would lose
// its namespace part.
TEST_F(KubeClientTest, discoveryWinsOverTheBuiltInClusterScopedKinds) {
    // A namespaced kind of another group that happens to share a built-in cluster-scoped name.
    defineCustomKind("example.com", "StorageClass", "storageclasses");
    auto address =
        client()->resolveAddress(object("example.com/v1", "StorageClass", "s", "web")).get(10s);
    EXPECT_EQ(address.collectionUrl,
              server_.baseUrl() + "/apis/example.com/v1/namespaces/web/storageclasses");
}

// The mapping decides the URL but does not replace discovery: the server must still see exactly
// one request for the group version.
TEST_F(KubeClientTest, aMappedKindStillHasItsGroupVersionDiscovered) {
    auto kube = client({{"kelpforge.kube.resourceMapping", "widgets=/w"}});
    auto address = kube->resolveAddress(object("example.com/v1", "Widget", "w", "web")).get(10s);
    EXPECT_EQ(address.collectionUrl, server_.baseUrl() + "/w");
    EXPECT_EQ(requests("GET", "/apis/example.com/v1"), 1u);
}

struct UnsafeCase {
    std::string name;
    // Held as a parsed object, so a row can carry a name of the wrong type as well as awkward
    // text.
    Json descriptor;
    std::string error; // a part of the message
};

class KubeClientUnsafeNameTest : public KubeClientTest,
                                 public ::testing::WithParamInterface<UnsafeCase> {};

// Names, namespaces, kinds and API versions become URL path segments, so a value that would change
// the path must be refused before it is used. The error may come from the call or from its future.
TEST_P(KubeClientUnsafeNameTest, refusesBeforeAnyRequest) {
    const auto& c = GetParam();
    auto kube = client();
    try {
        kube->resolveAddress(c.descriptor).get(10s);
        FAIL() << "accepted " << c.descriptor.dump();
    } catch (const InvalidArgumentError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    // The refusal itself cannot show that nothing was sent; the journal can. Any request to a path
    // other than the core discovery fails the test.
    for (const auto& entry : server_.journal()) {
        EXPECT_EQ(entry.path, "/api/v1") << "only the core discovery may have been sent";
    }
}

// Takes JSON instead of a string so that the same helper also builds the row whose name is a
// number.
Json withName(const Json& name) {
    return Json{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}}}};
}

// A percent sign is refused outright, so an encoded slash such as a%2Fb cannot slip through. The
// first message has two blanks in a row because the empty name is printed between them. A
// namespace that is present but empty is an error for a ConfigMap, unlike a missing one, which
// falls back to the connection's namespace.
INSTANTIATE_TEST_SUITE_P(
    Cases, KubeClientUnsafeNameTest,
    ::testing::Values(
        UnsafeCase{"EmptyName", withName(""),
                   "Can't address  (configmaps): its metadata.name \"\""},
        UnsafeCase{"Dot", withName("."), "(configmaps): its metadata.name \".\""},
        UnsafeCase{"DotDot", withName(".."), "it is \"..\""},
        UnsafeCase{"Slash", withName("a/b"), "it holds \"/\""},
        UnsafeCase{"Query", withName("a?watch=1"), "it holds \"?\""},
        UnsafeCase{"Fragment", withName("a#b"), "it holds \"#\""},
        UnsafeCase{"Percent", withName("a%2Fb"), "it holds \"%\""},
        UnsafeCase{"Blank", withName("a b"), "it holds a blank"},
        UnsafeCase{"Control", withName("a\nb"), "\"a\\nb\" can't be a URL path segment"},
        UnsafeCase{"NotAText", withName(3), "metadata.name of null (configmaps) is not a text"},
        UnsafeCase{"NoName", Json{{"kind", "ConfigMap"}, {"metadata", Json::object()}},
                   "it has no metadata.name"},
        UnsafeCase{
            "NamespaceTraversal",
            Json::parse(R"({"kind":"ConfigMap","metadata":{"name":"c","namespace":"../x"}})"),
            "its metadata.namespace \"../x\""},
        UnsafeCase{"EmptyNamespaceWherePathNeedsIt",
                   Json::parse(R"({"kind":"ConfigMap","metadata":{"name":"c","namespace":""}})"),
                   "its namespace is empty"},
        UnsafeCase{"KindWithASlash",
                   Json::parse(R"({"kind":"Config/Map","metadata":{"name":"c"}})"), "its kind"},
        UnsafeCase{
            "ApiVersionTraversal",
            Json::parse(
                R"({"apiVersion":"../api/v1/secrets?","kind":"Secret","metadata":{"name":"c"}})"),
            "Invalid apiVersion \"../api/v1/secrets?\" of c (secrets)"},
        UnsafeCase{"ApiVersionNotAText",
                   Json::parse(R"({"apiVersion":1,"kind":"Secret","metadata":{"name":"c"}})"),
                   "The apiVersion of c (secrets) is not a text: 1"}),
    [](const auto& info) { return info.param.name; });

// Without a text kind a Secret cannot be told from another object: the refusal names it and
// says what is wrong, never what it holds.
TEST_F(KubeClientTest, aDescriptorWithoutATextKindIsRefusedByItsNameNotItsContent) {
    auto kube = client();
    // Each descriptor is paired with its complete message. Comparing for equality, not just for a
    // prefix, proves that nothing from data or stringData is added at the end.
    for (const auto& [descriptor, message] : std::vector<std::pair<const char*, const char*>>{
             {R"({"kind":3,"metadata":{"name":"db"},"data":{"p":"c2VjcmV0"}})",
              "The descriptor 'db' has no text kind (its kind is number)"},
             {R"({"stringData":{"p":"secret"}})", "The descriptor has no kind"}}) {
        try {
            kube->resolveAddress(Json::parse(descriptor)).get(10s);
            // Unlike FAIL this does not leave the test body, so the second descriptor is still
            // checked after the first was wrongly accepted.
            ADD_FAILURE() << "accepted " << descriptor;
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

// Counterpart of the refused ConfigMap with an empty namespace: the path of a Node has no
// namespace part, so the empty value is never needed.
TEST_F(KubeClientTest, emptyNamespaceOfAClusterScopedObjectIsFine) {
    auto address =
        client()
            ->resolveAddress(Json::parse(
                R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"n","namespace":""}})"))
            .get(10s);
    EXPECT_EQ(address.objectUrl, server_.baseUrl() + "/api/v1/nodes/n");
}

// --- Start-up and help ---

TEST_F(KubeClientTest, startUpDerivesKindsAndMapping) {
    // The list is split at commas and blank entries are dropped, but a trailing blank survives:
    // the second kind comes out with its blank and would not equal a plain Secret.
    auto kube = client({{"kelpforge.kube.skipUpdateForKinds", "PersistentVolumeClaim, ,Secret , "},
                        {"kelpforge.kube.resourceMapping",
                         "# comment\nwidgets : /w\nwidgets=/again\ngadgets http://g\\\n/x"},
                        {"kelpforge.kube.filters.statefuleset.spec.allowed", "a, b\\,c"}});
    EXPECT_EQ(kube->kindsToSkipUpdateIfPossible(),
              (std::vector<std::string>{"PersistentVolumeClaim", "Secret "}));
    EXPECT_EQ(kube->resourceMapping(), (std::map<std::string, std::string>{
                                           {"gadgets", "http://g/x"}, {"widgets", "/again"}}));
    EXPECT_EQ(kube->statefulsetSpecAllowedAttributes(), (std::set<std::string>{"a", "b,c"}));
    // No drop setting was given, so this counts the defaults.
    EXPECT_EQ(kube->implicitlyDrops().size(), 2u);
}

// Runs the built program itself, so a setting that the client reads but the help does not list is
// noticed. Error output is merged into the same pipe, to be shown if the command fails.
TEST(KubeClientHelpTest, helpListsTheResourceClientSettings) {
    std::string output;
    std::string command = std::string(KELPFORGE_BINARY) + " help 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::array<char, 4096> buffer{};
    // Reads until fread returns 0. The count is passed to append because the buffer is not
    // terminated and the last block is usually shorter than 4096 bytes.
    while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
        output.append(buffer.data(), n);
    }
    // Closing the pipe waits for the command and gives its exit status, so it has to follow the
    // reading and is checked before the text is searched.
    EXPECT_EQ(::pclose(pipe), 0) << output;
    for (const char* key :
         {"kelpforge.kube.customMetadataInjectionPoint", "kelpforge.kube.defaultPropagationPolicy",
          "kelpforge.kube.fieldValidation", "kelpforge.kube.filters.statefuleset.spec.allowed",
          "kelpforge.kube.force", "kelpforge.kube.implicitlyDroppedAttributes",
          "kelpforge.kube.logDescriptorOnParsingError", "kelpforge.kube.patchContentType",
          "kelpforge.kube.putOnUpdate", "kelpforge.kube.resourceMapping",
          "kelpforge.kube.skipUpdateForKinds"}) {
        // Searching for the leading dashes and the start of the default ties the match to the
        // option's own entry, not to a mention of the key elsewhere.
        EXPECT_NE(output.find(std::string("--") + key + " (default: "), std::string::npos) << key;
    }
}

} // namespace
} // namespace kelpforge::core::kube
