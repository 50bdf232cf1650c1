// The stand-in's answers, checked against what a real API server writes.
#include "Support.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kelpforge::testsupport::apiserver::testing {
namespace {

using namespace std::chrono_literals;

const char kCm[] = "/api/v1/namespaces/default/configmaps";
const char kBareConfigMap[] = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c"}})";
const char kWidgets[] = "/apis/example.com/v1/namespaces/default/widgets";

Json configMap(const std::string& name, const std::string& value = "1") {
    return Json{{"apiVersion", "v1"},
                {"kind", "ConfigMap"},
                {"metadata", {{"name", name}, {"namespace", "default"}}},
                {"data", {{"a", value}}}};
}

Json widgetDefinition() {
    return Json::parse(R"({
      "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
      "metadata": {"name": "widgets.example.com"},
      "spec": {"group": "example.com", "scope": "Namespaced",
        "names": {"plural": "widgets", "singular": "widget", "kind": "Widget"},
        "versions": [{"name": "v1", "served": true, "storage": true,
          "schema": {"openAPIV3Schema": {"type": "object", "properties": {
            "spec": {"type": "object", "x-kubernetes-preserve-unknown-fields": true}}}}}]}})");
}

Json widget(const std::string& name) {
    return Json{{"apiVersion", "example.com/v1"},
                {"kind", "Widget"},
                {"metadata", {{"name", name}, {"namespace", "default"}}},
                {"spec", {{"size", 1}}}};
}

// One request and what must come back.
struct Step {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string message = ""; // the Status message, exactly, when not empty
    std::string reason = "";  // the Status reason, when not empty
    std::function<void(const Reply&)> check = nullptr;
    std::string contentType = "application/json";
};

struct Case {
    std::string name;
    std::vector<Json> seed;
    std::vector<Step> steps;
    std::function<void(ApiServer&)> setUp = nullptr;
    std::function<void(ApiServer&)> check = nullptr;
};

std::string withVersion(Json object, const std::string& version) {
    object["metadata"]["resourceVersion"] = version;
    return object.dump();
}

std::string currentVersion(ApiServer& server, const std::string& name) {
    return server.store()
        .find("v1", "ConfigMap", "default", name)
        ->at("metadata")
        .at("resourceVersion");
}

std::vector<Case> cases() {
    std::vector<Case> all;
    // Resource versions and existence.
    all.push_back({"PutWithAStaleResourceVersionConflicts",
                   {configMap("c")},
                   {{"PUT", std::string(kCm) + "/c", withVersion(configMap("c", "2"), "1"), 409,
                     "Operation cannot be fulfilled on configmaps \"c\": the object has been "
                     "modified; please apply your changes to the latest version and try again",
                     "Conflict", [](const Reply& reply) {
                         EXPECT_EQ(reply.json()["details"],
                                   Json::parse(R"({"name":"c","kind":"configmaps"})"));
                     }}}});
    all.push_back({"PutWithTheCurrentResourceVersionUpdates",
                   {configMap("c")},
                   {},
                   nullptr,
                   [](ApiServer& server) {
                       Client client(server);
                       auto version = currentVersion(server, "c");
                       auto reply = client.send("PUT", std::string(kCm) + "/c",
                                                withVersion(configMap("c", "2"), version));
                       ASSERT_EQ(reply.status, 200) << reply.body;
                       EXPECT_NE(reply.json()["metadata"]["resourceVersion"], version);
                       EXPECT_EQ(reply.json()["data"]["a"], "2");
                   }});
    all.push_back({"PatchCarryingAStaleResourceVersionConflicts",
                   {configMap("c")},
                   {{"PATCH", std::string(kCm) + "/c",
                     R"({"metadata":{"resourceVersion":"1"},"data":{"a":"2"}})", 409, "",
                     "Conflict", nullptr, "application/merge-patch+json"}}});
    all.push_back({"PutOfACustomResourceWithoutResourceVersionIsInvalid",
                   {widgetDefinition(), widget("w")},
                   {{"PUT", std::string(kWidgets) + "/w", widget("w").dump(), 422,
                     "Widget.example.com \"w\" is invalid: metadata.resourceVersion: Invalid "
                     "value: 0x0: must be specified for an update",
                     "Invalid"}}});
    all.push_back({"PutOfAMissingConfigMapIsNotFound",
                   {},
                   {{"PUT", std::string(kCm) + "/c", configMap("c").dump(), 404,
                     "configmaps \"c\" not found", "NotFound"}}});
    all.push_back(
        {"PutOfAMissingServiceCreatesIt",
         {},
         {{"PUT", "/api/v1/namespaces/default/services/s",
           R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"s"},"spec":{"ports":[{"port":80}]}})",
           201, "", "", [](const Reply& reply) {
               EXPECT_EQ(reply.json()["spec"]["ports"][0]["targetPort"], 80);
               EXPECT_TRUE(reply.json()["spec"].contains("clusterIP"));
           }}}});
    all.push_back({"CreateOfAnExistingObjectAlreadyExists",
                   {configMap("c")},
                   {{"POST", kCm, configMap("c").dump(), 409, "configmaps \"c\" already exists",
                     "AlreadyExists", [](const Reply& reply) {
                         EXPECT_EQ(reply.json()["details"],
                                   Json::parse(R"({"name":"c","kind":"configmaps"})"));
                     }}}});
    all.push_back({"CreateCarryingAResourceVersionFails",
                   {},
                   {{"POST", kCm, withVersion(configMap("c"), "5"), 500,
                     "Internal error occurred: resourceVersion should not be set on objects to "
                     "be created",
                     "InternalError"}}});
    all.push_back({"CreateFillsTheSystemFields",
                   {},
                   {{"POST", "/apis/apps/v1/namespaces/default/deployments",
                     R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d"},
                         "spec":{"template":{"spec":{"containers":[{"name":"c","image":"x"}]}}}})",
                     201, "", "", [](const Reply& reply) {
                         Json metadata = reply.json()["metadata"];
                         EXPECT_EQ(metadata["uid"].get<std::string>().size(), 36u);
                         EXPECT_FALSE(metadata["resourceVersion"].get<std::string>().empty());
                         EXPECT_EQ(metadata["generation"], 1);
                         EXPECT_EQ(metadata["namespace"], "default");
                         EXPECT_TRUE(metadata.contains("creationTimestamp"));
                         EXPECT_EQ(reply.json()["spec"]["replicas"], 1);
                     }}}});
    all.push_back(
        {"CreateWithAnotherNamespaceInTheBodyIsRefused",
         {},
         {{"POST", kCm,
           R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c","namespace":"other"}})",
           400,
           "the namespace of the provided object does not match the namespace sent on "
           "the request",
           "BadRequest"}}});
    // Dry runs answer as the write would and change nothing.
    all.push_back({"DryRunCreateStoresNothing",
                   {},
                   {{"POST", std::string(kCm) + "?dryRun=All", configMap("c").dump(), 201},
                    {"GET", std::string(kCm) + "/c", "", 404, "configmaps \"c\" not found"}}});
    all.push_back({"DryRunPatchAnswersTheChangeAndKeepsTheObject",
                   {configMap("c")},
                   {{"PATCH", std::string(kCm) + "/c?dryRun=All", R"({"data":{"a":"2"}})", 200, "",
                     "", [](const Reply& reply) { EXPECT_EQ(reply.json()["data"]["a"], "2"); },
                     "application/strategic-merge-patch+json"},
                    {"GET", std::string(kCm) + "/c", "", 200, "", "",
                     [](const Reply& reply) { EXPECT_EQ(reply.json()["data"]["a"], "1"); }}}});
    all.push_back({"DryRunDeleteKeepsTheObject",
                   {configMap("c")},
                   {{"DELETE", std::string(kCm) + "/c?dryRun=All", "", 200},
                    {"GET", std::string(kCm) + "/c", "", 200}}});
    // Field validation.
    all.push_back(
        {"StrictValidationRefusesUnknownFieldsInDocumentOrder",
         {},
         {{"POST", std::string(kCm) + "?fieldValidation=Strict",
           R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c","labelz":{}},"dataa":{}})",
           400,
           "ConfigMap in version \"v1\" cannot be handled as a ConfigMap: strict decoding error: "
           "unknown field \"metadata.labelz\", unknown field \"dataa\"",
           "BadRequest"},
          {"GET", std::string(kCm) + "/c", "", 404}}});
    all.push_back({"StrictValidationOfAPatchNamesThePatchedField",
                   {configMap("c")},
                   {{"PATCH", std::string(kCm) + "/c?fieldValidation=Strict", R"({"dataa":{}})",
                     400, "strict decoding error: unknown field \"dataa\"", "BadRequest", nullptr,
                     "application/merge-patch+json"}}});
    all.push_back({"WarnValidationAcceptsWithAWarningAndDropsTheField",
                   {},
                   {{"POST", std::string(kCm) + "?fieldValidation=Warn",
                     R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c"},"dataa":{}})",
                     201, "", "", [](const Reply& reply) {
                         EXPECT_EQ(reply.headers.count("Warning"), 1u);
                         auto warning = reply.headers.find("Warning");
                         ASSERT_NE(warning, reply.headers.end());
                         EXPECT_EQ(warning->second, "299 - \"unknown field \\\"dataa\\\"\"");
                         EXPECT_FALSE(reply.json().contains("dataa"));
                     }}}});
    all.push_back(
        {"IgnoreValidationAcceptsSilently",
         {},
         {{"POST",
           std::string(kCm) + "?fieldValidation=Ignore&fieldManager=kubectl-client-side-apply",
           R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c"},"dataa":{}})", 201, "",
           "", [](const Reply& reply) {
               EXPECT_EQ(reply.headers.count("Warning"), 0u);
               EXPECT_FALSE(reply.json().contains("dataa"));
           }}}});
    all.push_back({"UnknownFieldValidationValueIsRefused",
                   {},
                   {{"POST", std::string(kCm) + "?fieldValidation=Loose", configMap("c").dump(),
                     400, "", "BadRequest"}}});
    // Patch media types.
    all.push_back({"StrategicMergePatchOfACustomResourceIsUnsupported",
                   {widgetDefinition(), widget("w")},
                   {{"PATCH", std::string(kWidgets) + "/w", R"({"spec":{"size":2}})", 415,
                     "the body of the request was in an unknown format - accepted media types "
                     "include: application/json-patch+json, application/merge-patch+json, "
                     "application/apply-patch+yaml",
                     "UnsupportedMediaType", nullptr, "application/strategic-merge-patch+json"},
                    {"PATCH", std::string(kWidgets) + "/w", R"({"spec":{"size":2}})", 200, "", "",
                     [](const Reply& reply) {
                         EXPECT_EQ(reply.json()["spec"]["size"], 2);
                         EXPECT_EQ(reply.json()["metadata"]["generation"], 2);
                     },
                     "application/merge-patch+json"}}});
    all.push_back({"PlainJsonPatchBodyIsUnsupported",
                   {configMap("c")},
                   {{"PATCH", std::string(kCm) + "/c", R"({"data":{"a":"2"}})", 415, "",
                     "UnsupportedMediaType"}}});
    all.push_back(
        {"JsonPatchAppliesOperationsAndRefusesAFailedTest",
         {configMap("c")},
         {{"PATCH", std::string(kCm) + "/c",
           R"([{"op":"add","path":"/data/b","value":"2"},{"op":"remove","path":"/data/a"}])", 200,
           "", "",
           [](const Reply& reply) { EXPECT_EQ(reply.json()["data"], Json::parse(R"({"b":"2"})")); },
           "application/json-patch+json"},
          {"PATCH", std::string(kCm) + "/c", R"([{"op":"test","path":"/data/b","value":"3"}])", 422,
           "", "Invalid", nullptr, "application/json-patch+json"}}});
    // Deletion and terminating objects.
    all.push_back(
        {"DeletedObjectStaysTerminatingForTheConfiguredReads",
         {configMap("c")},
         {{"DELETE", std::string(kCm) + "/c",
           R"({"kind":"DeleteOptions","apiVersion":"v1","gracePeriodSeconds":0,"propagationPolicy":"Foreground"})",
           200, "", "",
           [](const Reply& reply) {
               Json metadata = reply.json()["metadata"];
               EXPECT_TRUE(metadata.contains("deletionTimestamp"));
               EXPECT_EQ(metadata["deletionGracePeriodSeconds"], 0);
               EXPECT_EQ(metadata["finalizers"], Json::array({"foregroundDeletion"}));
           }},
          {"GET", std::string(kCm) + "/c", "", 200, "", "",
           [](const Reply& reply) {
               EXPECT_TRUE(reply.json()["metadata"].contains("deletionTimestamp"));
           }},
          {"POST", kCm, configMap("c").dump(), 409,
           "object is being deleted: configmaps \"c\" already exists", "AlreadyExists"},
          {"GET", std::string(kCm) + "/c", "", 200},
          {"GET", std::string(kCm) + "/c", "", 404},
          {"POST", kCm, configMap("c").dump(), 201}},
         [](ApiServer& server) {
             server.store().setTermination(Termination{2, 0ms});
         }});
    // A real server decodes the query's options only when the deletion has no body.
    auto grace = [](int seconds) {
        return [seconds](const Reply& reply) {
            EXPECT_EQ(reply.json()["metadata"]["deletionGracePeriodSeconds"], seconds);
        };
    };
    all.push_back(
        {"DeletionOptionsComeFromTheBodyElseFromTheQuery",
         {configMap("a"), configMap("b")},
         {{"DELETE", std::string(kCm) + "/a?gracePeriodSeconds=5&propagationPolicy=Nonsense",
           R"({"kind":"DeleteOptions","apiVersion":"v1","gracePeriodSeconds":3})", 200, "", "",
           grace(3)},
          {"DELETE", std::string(kCm) + "/b?gracePeriodSeconds=5", "", 200, "", "", grace(5)}},
         [](ApiServer& server) {
             server.store().setTermination(Termination{2, 0ms});
         }});
    all.push_back(
        {"DeletedObjectStaysTerminatingForTheConfiguredTime",
         {configMap("c")},
         {{"DELETE", std::string(kCm) + "/c", "", 200}, {"GET", std::string(kCm) + "/c", "", 200}},
         [](ApiServer& server) {
             server.store().setTermination("configmaps", Termination{0, 300ms});
         },
         [](ApiServer& server) {
             std::this_thread::sleep_for(400ms);
             EXPECT_EQ(Client(server).send("GET", std::string(kCm) + "/c").status, 404);
         }});
    all.push_back({"DeleteWithoutTerminationAnswersASuccessStatus",
                   {configMap("c")},
                   {{"DELETE", std::string(kCm) + "/c", "", 200, "", "",
                     [](const Reply& reply) {
                         EXPECT_EQ(reply.json()["status"], "Success");
                         EXPECT_EQ(reply.json()["details"]["kind"], "configmaps");
                     }},
                    {"GET", std::string(kCm) + "/c", "", 404},
                    {"DELETE", std::string(kCm) + "/c", "", 404, "configmaps \"c\" not found"}}});
    all.push_back({"DeleteWithAStalePreconditionConflicts",
                   {configMap("c")},
                   {{"DELETE", std::string(kCm) + "/c",
                     R"({"preconditions":{"resourceVersion":"1"}})", 409, "", "Conflict"}}});
    // Namespaces.
    all.push_back({"WriteIntoAMissingNamespaceIsNotFound",
                   {},
                   {{"POST", "/api/v1/namespaces/nowhere/configmaps", kBareConfigMap, 404,
                     "namespaces \"nowhere\" not found", "NotFound", [](const Reply& reply) {
                         EXPECT_EQ(reply.json()["details"],
                                   Json::parse(R"({"name":"nowhere","kind":"namespaces"})"));
                     }}}});
    all.push_back(
        {"WriteIntoATerminatingNamespaceIsForbidden",
         {Json::parse(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"old"}})")},
         {{"DELETE", "/api/v1/namespaces/old", "", 200, "", "",
           [](const Reply& reply) { EXPECT_EQ(reply.json()["status"]["phase"], "Terminating"); }},
          {"POST", "/api/v1/namespaces/old/configmaps", kBareConfigMap, 403,
           "configmaps \"c\" is forbidden: unable to create new content in namespace old "
           "because it is being terminated",
           "Forbidden"}},
         [](ApiServer& server) {
             server.store().setTermination("namespaces", Termination{5, 0ms});
         }});
    all.push_back(
        {"CreatedNamespaceServesWritesAndItsDeletionTakesItsContent",
         {},
         {{"POST", "/api/v1/namespaces",
           R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"shop"}})", 201, "", "",
           [](const Reply& reply) {
               EXPECT_EQ(reply.json()["status"]["phase"], "Active");
               EXPECT_EQ(reply.json()["spec"]["finalizers"], Json::array({"kubernetes"}));
           }},
          {"POST", "/api/v1/namespaces/shop/configmaps",
           R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c"}})", 201},
          {"DELETE", "/api/v1/namespaces/shop", "", 200},
          {"GET", "/api/v1/namespaces/shop/configmaps/c", "", 404}}});
    // Lists.
    all.push_back({"ListSelectsByLabelAndFieldAndLeavesItemKindsOut",
                   {configMap("a"), configMap("b"),
                    Json::parse(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c",
                                   "namespace":"default","labels":{"tier":"web"}}})")},
                   {{"GET", std::string(kCm) + "?labelSelector=tier%3Dweb", "", 200, "", "",
                     [](const Reply& reply) {
                         Json list = reply.json();
                         EXPECT_EQ(list["kind"], "ConfigMapList");
                         ASSERT_EQ(list["items"].size(), 1u);
                         EXPECT_EQ(list["items"][0]["metadata"]["name"], "c");
                         EXPECT_FALSE(list["items"][0].contains("kind"));
                     }},
                    {"GET", "/api/v1/configmaps?fieldSelector=metadata.name%3Db", "", 200, "", "",
                     [](const Reply& reply) {
                         ASSERT_EQ(reply.json()["items"].size(), 1u);
                         EXPECT_EQ(reply.json()["items"][0]["metadata"]["name"], "b");
                     }}}});
    return all;
}

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class ApiServerTest : public ::testing::TestWithParam<Case> {};

TEST_P(ApiServerTest, AnswersAsARealServer) {
    const Case& c = GetParam();
    ApiServer server;
    if (c.setUp) {
        c.setUp(server);
    }
    for (const auto& object : c.seed) {
        server.seed(object);
    }
    Client client(server);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + step.method + " " + step.target);
        Reply reply = client.send(step.method, step.target, step.body, step.contentType);
        ASSERT_EQ(reply.status, step.status) << reply.body;
        if (!step.message.empty() || !step.reason.empty()) {
            Json status = reply.json();
            EXPECT_EQ(status["kind"], "Status");
            EXPECT_EQ(status["apiVersion"], "v1");
            EXPECT_EQ(status["status"], "Failure");
            EXPECT_EQ(status["code"], step.status);
            if (!step.message.empty()) {
                EXPECT_EQ(status["message"], step.message);
            }
            if (!step.reason.empty()) {
                EXPECT_EQ(status["reason"], step.reason);
            }
        }
        if (step.check) {
            step.check(reply);
        }
    }
    if (c.check) {
        c.check(server);
    }
}

INSTANTIATE_TEST_SUITE_P(Writes, ApiServerTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace kelpforge::testsupport::apiserver::testing
