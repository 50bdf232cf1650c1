// The stand-in's answers, checked against what a real API server writes.
#include "Support.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kelpforge::testsupport::apiserver::testing {
namespace {

using namespace std::chrono_literals;

// Steps append "/c" to reach one object or "?dryRun=All" to add a query. It is wrapped in
// std::string before each such append, because two character arrays cannot be added.
const char kCm[] = "/api/v1/namespaces/default/configmaps";
// Names no namespace, so the same body fits whichever namespace the request path gives.
const char kBareConfigMap[] = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c"}})";
// Group, version and plural repeat what widgetDefinition() declares, so a change there must be
// made here too.
const char kWidgets[] = "/apis/example.com/v1/namespaces/default/widgets";

// Puts the object in "default", which agrees with kCm and also tells the store where a seeded
// object belongs. The value lands in data.a, so configMap("c", "2") differs from the default
// object in that one field.
Json configMap(const std::string& name, const std::string& value = "1") {
    return Json{{"apiVersion", "v1"},
                {"kind", "ConfigMap"},
                {"metadata", {{"name", name}, {"namespace", "default"}}},
                {"data", {{"a", value}}}};
}

// Has to be seeded ahead of widget(), as the cases below do. The schema declares no "size"; spec
// keeps unknown fields, and that is why spec.size survives in the patch case.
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

// Carries no resourceVersion, which the case about a PUT without one depends on.
Json widget(const std::string& name) {
    return Json{{"apiVersion", "example.com/v1"},
                {"kind", "Widget"},
                {"metadata", {{"name", name}, {"namespace", "default"}}},
                {"spec", {{"size", 1}}}};
}

// One request and what must come back.
struct Step {
    // The members are filled by position in cases(), so inserting or reordering one changes the
    // meaning of the existing steps.
    std::string method;
    std::string target;
    std::string body;
    // A mismatch ends the case at this step, because later steps build on the state that earlier
    // ones left behind.
    int status;
    std::string message = ""; // the Status message, exactly, when not empty
    std::string reason = "";  // the Status reason, when not empty
    // Runs after the status and the message have been compared, for successes and refusals alike.
    // An ASSERT inside it leaves only the lambda; the remaining steps still run.
    std::function<void(const Reply&)> check = nullptr;
    // Stands last, so a step that sets it has to spell out message, reason and check first. That
    // is where the runs of "", "" and nullptr in the patch steps come from.
    std::string contentType = "application/json";
};

// One row of the table. The test body runs setUp, then stores the seed, then sends the steps, then
// calls check, against a server of its own.
struct Case {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // or underscores.
    std::string name;
    // Stored in the order given, without going through a request; a definition comes before the
    // objects of its kind.
    std::vector<Json> seed;
    std::vector<Step> steps;
    // Called while nothing has been seeded yet, which suits settings such as how long deleted
    // objects linger.
    std::function<void(ApiServer&)> setUp = nullptr;
    // Skipped when a step came back with the wrong status, since that ends the test body early.
    std::function<void(ApiServer&)> check = nullptr;
};

// Takes the object by value, so the caller's copy keeps its own metadata. The version is written
// as a JSON string, the type the API uses for it, and the result is a body ready to send.
std::string withVersion(Json object, const std::string& version) {
    object["metadata"]["resourceVersion"] = version;
    return object.dump();
}

// Reads the store directly instead of sending a GET. The result of find() is dereferenced at once,
// so the object must already exist.
std::string currentVersion(ApiServer& server, const std::string& name) {
    return server.store()
        .find("v1", "ConfigMap", "default", name)
        ->at("metadata")
        .at("resourceVersion");
}

// Builds the whole table before a test runs. The lambdas outlive this function, so those that need
// a local value must capture it by copy.
std::vector<Case> cases() {
    std::vector<Case> all;
    // Resource versions and existence.
    all.push_back({"PutWithAStaleResourceVersionConflicts",
                   {configMap("c")},
                   {{"PUT", std::string(kCm) + "/c", withVersion(configMap("c", "2"), "1"), 409,
                     "Operation cannot be fulfilled on configmaps \"c\": the object has been "
                     "modified; please apply your changes to the latest version and try again",
                     "Conflict", [](const Reply& reply) {
                         // Compares the whole object, so an additional member in details would
                         // fail it as well as a wrong one.
                         EXPECT_EQ(reply.json()["details"],
                                   Json::parse(R"({"name":"c","kind":"configmaps"})"));
                     }}}});
    // The steps stay empty because the right version is known only once the object has been
    // stored. The request is therefore sent from check, and the nullptr before it fills the setUp
    // position.
    all.push_back({"PutWithTheCurrentResourceVersionUpdates",
                   {configMap("c")},
                   {},
                   nullptr,
                   [](ApiServer& server) {
                       Client client(server);
                       auto version = currentVersion(server, "c");
                       auto reply = client.send("PUT", std::string(kCm) + "/c",
                                                withVersion(configMap("c", "2"), version));
                       // Leaves the lambda here on a refusal, so the lines below do not read
                       // fields from an error body.
                       ASSERT_EQ(reply.status, 200) << reply.body;
                       // The PUT turns data.a from "1" into "2", a real change, so the object must
                       // come back with a new version.
                       EXPECT_NE(reply.json()["metadata"]["resourceVersion"], version);
                       EXPECT_EQ(reply.json()["data"]["a"], "2");
                   }});
    // Here the version travels inside the patch itself. Like the stale PUT above, this relies on
    // the seeded object holding a version other than "1". The empty message leaves the text
    // uncompared and pins only the reason.
    all.push_back({"PatchCarryingAStaleResourceVersionConflicts",
                   {configMap("c")},
                   {{"PATCH", std::string(kCm) + "/c",
                     R"({"metadata":{"resourceVersion":"1"},"data":{"a":"2"}})", 409, "",
                     "Conflict", nullptr, "application/merge-patch+json"}}});
    // A custom resource must state its version on update. A built-in kind may leave it out, as the
    // StatefulSet PUT further down shows with its 200.
    all.push_back({"PutOfACustomResourceWithoutResourceVersionIsInvalid",
                   {widgetDefinition(), widget("w")},
                   {{"PUT", std::string(kWidgets) + "/w", widget("w").dump(), 422,
                     "Widget.example.com \"w\" is invalid: metadata.resourceVersion: Invalid "
                     "value: 0x0: must be specified for an update",
                     "Invalid"}}});
    // PUT does not create a ConfigMap. The next case shows a kind for which it does.
    all.push_back({"PutOfAMissingConfigMapIsNotFound",
                   {},
                   {{"PUT", std::string(kCm) + "/c", configMap("c").dump(), 404,
                     "configmaps \"c\" not found", "NotFound"}}});
    // For a Service, the same kind of request creates the object and answers 201 instead of 404.
    all.push_back(
        {"PutOfAMissingServiceCreatesIt",
         {},
         {{"PUT", "/api/v1/namespaces/default/services/s",
           R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"s"},"spec":{"ports":[{"port":80}]}})",
           201, "", "", [](const Reply& reply) {
               // The body gives only port 80, so the target port has to be defaulted from it.
               EXPECT_EQ(reply.json()["spec"]["ports"][0]["targetPort"], 80);
               // Checks presence only, because the server picks the address.
               EXPECT_TRUE(reply.json()["spec"].contains("clusterIP"));
           }}}});
    // Shares status 409 with a stale version, so the reason is what tells the two apart:
    // AlreadyExists here, Conflict there.
    all.push_back({"CreateOfAnExistingObjectAlreadyExists",
                   {configMap("c")},
                   {{"POST", kCm, configMap("c").dump(), 409, "configmaps \"c\" already exists",
                     "AlreadyExists", [](const Reply& reply) {
                         EXPECT_EQ(reply.json()["details"],
                                   Json::parse(R"({"name":"c","kind":"configmaps"})"));
                     }}}});
    // Nothing is seeded, so the refusal comes from the version in the body and not from a clash
    // with a stored object. It is a 500, unlike the 4xx refusals around it.
    all.push_back({"CreateCarryingAResourceVersionFails",
                   {},
                   {{"POST", kCm, withVersion(configMap("c"), "5"), 500,
                     "Internal error occurred: resourceVersion should not be set on objects to "
                     "be created",
                     "InternalError"}}});
    // The body leaves out the namespace, replicas and the server-owned metadata; the check looks
    // for each of them in the reply.
    all.push_back({"CreateFillsTheSystemFields",
                   {},
                   {{"POST", "/apis/apps/v1/namespaces/default/deployments",
                     R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d"},
                         "spec":{"selector":{"matchLabels":{"app":"d"}},"template":{"metadata":{"labels":{"app":"d"}},
                         "spec":{"containers":[{"name":"c","image":"x"}]}}}})",
                     201, "", "", [](const Reply& reply) {
                         Json metadata = reply.json()["metadata"];
                         // The text form of a UUID: 32 hexadecimal digits and four hyphens make 36
                         // characters.
                         EXPECT_EQ(metadata["uid"].get<std::string>().size(), 36u);
                         EXPECT_FALSE(metadata["resourceVersion"].get<std::string>().empty());
                         EXPECT_EQ(metadata["generation"], 1);
                         // Taken from the request path, as the body names no namespace.
                         EXPECT_EQ(metadata["namespace"], "default");
                         EXPECT_TRUE(metadata.contains("creationTimestamp"));
                         // The default for a Deployment that does not say how many replicas it
                         // wants.
                         EXPECT_EQ(reply.json()["spec"]["replicas"], 1);
                     }}}});
    // A namespace missing from the body is filled in from the path, but one that contradicts the
    // path is refused and not overwritten.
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
    // Needs both steps: the reply must show the patched "2", while the GET after it must still
    // find the stored "1".
    all.push_back({"DryRunPatchAnswersTheChangeAndKeepsTheObject",
                   {configMap("c")},
                   {{"PATCH", std::string(kCm) + "/c?dryRun=All", R"({"data":{"a":"2"}})", 200, "",
                     "", [](const Reply& reply) { EXPECT_EQ(reply.json()["data"]["a"], "2"); },
                     "application/strategic-merge-patch+json"},
                    {"GET", std::string(kCm) + "/c", "", 200, "", "",
                     [](const Reply& reply) { EXPECT_EQ(reply.json()["data"]["a"], "1"); }}}});
    // Without a termination setting a real deletion removes the object at once, so the 200 of the
    // second step shows that it was kept and is not merely lingering.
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
    // The message starts directly with "strict decoding error", without the "ConfigMap in version"
    // lead that a refused create has, and names the field as the patch wrote it.
    all.push_back({"StrictValidationOfAPatchNamesThePatchedField",
                   {configMap("c")},
                   {{"PATCH", std::string(kCm) + "/c?fieldValidation=Strict", R"({"dataa":{}})",
                     400, "strict decoding error: unknown field \"dataa\"", "BadRequest", nullptr,
                     "application/merge-patch+json"}}});
    // Warn sits between the other two modes: the object is created, the unknown field is dropped,
    // and a header reports it.
    all.push_back({"WarnValidationAcceptsWithAWarningAndDropsTheField",
                   {},
                   {{"POST", std::string(kCm) + "?fieldValidation=Warn",
                     R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c"},"dataa":{}})",
                     201, "", "", [](const Reply& reply) {
                         EXPECT_EQ(reply.headers.count("Warning"), 1u);
                         auto warning = reply.headers.find("Warning");
                         // The count above does not stop the lambda when it fails, so this
                         // assertion keeps the next line from dereferencing end().
                         ASSERT_NE(warning, reply.headers.end());
                         // The warning text is itself a quoted string, so the quotes around the
                         // field name arrive with backslashes: 299 - "unknown field \"dataa\"".
                         EXPECT_EQ(warning->second, "299 - \"unknown field \\\"dataa\\\"\"");
                         EXPECT_FALSE(reply.json().contains("dataa"));
                     }}}});
    // The field is dropped just as under Warn, only without the header. The query also carries a
    // fieldManager, which must not disturb the validation mode.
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
    // The body is a valid ConfigMap, so the 400 can only be about the query value.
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
                         // One above the first generation: the accepted patch changed the spec,
                         // and the refused one before it must leave no trace.
                         EXPECT_EQ(reply.json()["metadata"]["generation"], 2);
                     },
                     "application/merge-patch+json"}}});
    // Gives no content type, so the Step default application/json is sent, and that media type is
    // what gets refused. The path and the patch themselves are fine.
    all.push_back({"PlainJsonPatchBodyIsUnsupported",
                   {configMap("c")},
                   {{"PATCH", std::string(kCm) + "/c", R"({"data":{"a":"2"}})", 415, "",
                     "UnsupportedMediaType"}}});
    // The first patch takes data from {"a":"1"} through {"a":"1","b":"2"} to {"b":"2"}. The second
    // depends on that result: it tests b against "3", finds "2" and must fail with 422.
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
               // While termination is configured, DELETE answers with the object itself, marked
               // for deletion, and not with a Success status.
               EXPECT_TRUE(metadata.contains("deletionTimestamp"));
               // Echoes the gracePeriodSeconds of 0 from the request body.
               EXPECT_EQ(metadata["deletionGracePeriodSeconds"], 0);
               // Comes from the Foreground propagation policy in the body, which holds the object
               // back with this finalizer.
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
             // Two reads, no minimum time. The two GETs after the deletion still answer 200 and
             // the third answers 404; the refused POST between them does not use up a read. Adding
             // a GET to the steps would shift the point where the 404 appears.
             server.store().setTermination(Termination{2, 0ms});
         }});
    // A real server decodes the query's options only when the deletion has no body.
    auto grace = [](int seconds) {
        // Captures the number by copy, because the returned check runs long after grace() has
        // returned.
        return [seconds](const Reply& reply) {
            EXPECT_EQ(reply.json()["metadata"]["deletionGracePeriodSeconds"], seconds);
        };
    };
    // For "a" the body wins: the grace period is 3, not 5, and the unusable propagationPolicy in
    // the query goes unnoticed. For "b" the body is empty, so the 5 from the query applies.
    all.push_back(
        {"DeletionOptionsComeFromTheBodyElseFromTheQuery",
         {configMap("a"), configMap("b")},
         {{"DELETE", std::string(kCm) + "/a?gracePeriodSeconds=5&propagationPolicy=Nonsense",
           R"({"kind":"DeleteOptions","apiVersion":"v1","gracePeriodSeconds":3})", 200, "", "",
           grace(3)},
          {"DELETE", std::string(kCm) + "/b?gracePeriodSeconds=5", "", 200, "", "", grace(5)}},
         [](ApiServer& server) {
             // Needed for the replies to carry the object. Without it DELETE answers a Success
             // status, which has no deletionGracePeriodSeconds to check.
             server.store().setTermination(Termination{2, 0ms});
         }});
    all.push_back(
        {"DeletedObjectStaysTerminatingForTheConfiguredTime",
         {configMap("c")},
         {{"DELETE", std::string(kCm) + "/c", "", 200}, {"GET", std::string(kCm) + "/c", "", 200}},
         [](ApiServer& server) {
             // This overload limits the setting to one resource, given by its plural name. With no
             // reads and 300ms, time alone decides, so the GET in the steps must arrive within
             // 300ms of the DELETE.
             server.store().setTermination("configmaps", Termination{0, 300ms});
         },
         [](ApiServer& server) {
             // Leaves 100ms of margin over the configured 300ms. Raising one of the two means
             // raising the other.
             std::this_thread::sleep_for(400ms);
             EXPECT_EQ(Client(server).send("GET", std::string(kCm) + "/c").status, 404);
         }});
    // No setUp, so this is the default behaviour: gone at once, with a 404 for the GET and for a
    // second DELETE.
    all.push_back({"DeleteWithoutTerminationAnswersASuccessStatus",
                   {configMap("c")},
                   {{"DELETE", std::string(kCm) + "/c", "", 200, "", "",
                     [](const Reply& reply) {
                         // In this reply "status" is a plain string, because the body is a Status
                         // and not the deleted object.
                         EXPECT_EQ(reply.json()["status"], "Success");
                         EXPECT_EQ(reply.json()["details"]["kind"], "configmaps");
                     }},
                    {"GET", std::string(kCm) + "/c", "", 404},
                    {"DELETE", std::string(kCm) + "/c", "", 404, "configmaps \"c\" not found"}}});
    // As with the stale writes, this works because the seeded object's version is not "1". The 409
    // must come before the deletion takes effect.
    all.push_back({"DeleteWithAStalePreconditionConflicts",
                   {configMap("c")},
                   {{"DELETE", std::string(kCm) + "/c",
                     R"({"preconditions":{"resourceVersion":"1"}})", 409, "", "Conflict"}}});
    // Namespaces.
    all.push_back({"WriteIntoAMissingNamespaceIsNotFound",
                   {},
                   {{"POST", "/api/v1/namespaces/nowhere/configmaps", kBareConfigMap, 404,
                     "namespaces \"nowhere\" not found", "NotFound", [](const Reply& reply) {
                         // The details point to the missing namespace and not to the ConfigMap
                         // that was being written.
                         EXPECT_EQ(reply.json()["details"],
                                   Json::parse(R"({"name":"nowhere","kind":"namespaces"})"));
                     }}}});
    // The deletion must come first: it moves the namespace to Terminating, and only then is the
    // create refused with 403, where a missing namespace gives 404.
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
             // The namespace is empty, and an emptied one goes at once, as a later case shows.
             // This setting keeps it terminating until the POST arrives.
             server.store().setTermination("namespaces", Termination{5, 0ms});
         }});
    // Two ConfigMaps are created on purpose. Deleting "c" by name leaves "d" behind, so the
    // namespace is not yet empty and has to wait for its time to pass.
    all.push_back(
        {"CreatedNamespaceServesWritesAndItsDeletionTakesItsContent",
         {},
         {{"POST", "/api/v1/namespaces",
           R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"shop"}})", 201, "", "",
           [](const Reply& reply) {
               EXPECT_EQ(reply.json()["status"]["phase"], "Active");
               // A namespace keeps this finalizer in its spec, not in its metadata.
               EXPECT_EQ(reply.json()["spec"]["finalizers"], Json::array({"kubernetes"}));
           }},
          {"POST", "/api/v1/namespaces/shop/configmaps",
           R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c"}})", 201},
          {"POST", "/api/v1/namespaces/shop/configmaps",
           R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"d"}})", 201},
          // Terminating, while its content is still there to be deleted by name.
          {"DELETE", "/api/v1/namespaces/shop", "", 200, "", "",
           [](const Reply& reply) { EXPECT_EQ(reply.json()["status"]["phase"], "Terminating"); }},
          {"GET", "/api/v1/namespaces/shop", "", 200},
          {"DELETE", "/api/v1/namespaces/shop/configmaps/c", "", 200},
          {"GET", "/api/v1/namespaces/shop/configmaps/d", "", 200}},
         nullptr,
         [](ApiServer& server) {
             // Then gone, and what it held with it.
             std::this_thread::sleep_for(1100ms);
             Client client(server);
             // No step deleted "d", so its 404 must come from the removal of the namespace.
             EXPECT_EQ(client.send("GET", "/api/v1/namespaces/shop/configmaps/d").status, 404);
             EXPECT_EQ(client.send("GET", "/api/v1/namespaces/shop").status, 404);
         }});
    // The counterpart of the case above: "c" is the only content, so deleting it finishes the
    // namespace without a wait and the very next GET is a 404.
    all.push_back(
        {"EmptiedTerminatingNamespaceIsGoneAtOnce",
         {Json::parse(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"shop"}})"),
          Json::parse(R"({"apiVersion":"v1","kind":"ConfigMap",
                          "metadata":{"name":"c","namespace":"shop"}})")},
         {{"DELETE", "/api/v1/namespaces/shop", "", 200},
          {"DELETE", "/api/v1/namespaces/shop/configmaps/c", "", 200},
          {"GET", "/api/v1/namespaces/shop", "", 404}}});
    // What a real server refuses: the 422 Invalid Status with one cause per broken rule.
    auto invalidCause = [](const std::string& field, const std::string& reason,
                           const std::string& detailStart) {
        // The strings arrive as references to temporaries, so they are copied into the check,
        // which runs after cases() has returned.
        return [=](const Reply& reply) {
            Json status = reply.json();
            // A missing member reads as null, whose size is 0, so a reply without causes fails the
            // next assertion with its full body printed.
            const Json& causes = status["details"]["causes"];
            // Guards the causes[0] lookups below. It also means this helper suits only requests
            // that break a single rule.
            ASSERT_EQ(causes.size(), 1u) << status.dump(2);
            EXPECT_EQ(causes[0]["field"], field);
            EXPECT_EQ(causes[0]["reason"], reason);
            // Compares just the beginning, so callers can leave off the long explanation and the
            // regex.
            EXPECT_TRUE(causes[0]["message"].get<std::string>().starts_with(detailStart))
                << causes[0]["message"];
        };
    };
    // Joins text without escaping, so both arguments must already be JSON. A non-empty rest has to
    // begin with a comma: {"name":"c"} and ,"data":{"flag":true} give a body with both metadata
    // and data.
    auto withMetadata = [](const std::string& metadata, const std::string& rest = "") {
        return R"({"apiVersion":"v1","kind":"ConfigMap","metadata":)" + metadata + rest + "}";
    };
    // Three kinds, three rules. A ConfigMap name is a subdomain and may contain dots, so
    // "dotted.name-1" passes. A Namespace name is a single label, so the dot in "team.a" is
    // refused. A Service name may not start with a digit, which rules out "1web".
    all.push_back(
        {"NamesFollowTheirKindsRule",
         {},
         {{"POST", kCm, withMetadata(R"({"name":"Bad_Name"})"), 422,
           "ConfigMap \"Bad_Name\" is invalid: metadata.name: Invalid value: \"Bad_Name\": a "
           "lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' "
           "or '.', and must start and end with an alphanumeric character (e.g. 'example.com', "
           "regex used for validation is "
           "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')",
           "Invalid", invalidCause("metadata.name", "FieldValueInvalid", "Invalid value: ")},
          {"POST", kCm, withMetadata(R"({"name":"dotted.name-1"})"), 201},
          {"POST", "/api/v1/namespaces",
           R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"team.a"}})", 422, "",
           "Invalid",
           invalidCause("metadata.name", "FieldValueInvalid",
                        "Invalid value: \"team.a\": a lowercase RFC 1123 label")},
          {"POST", "/api/v1/namespaces/default/services",
           R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"1web"},
               "spec":{"ports":[{"port":80}]}})",
           422, "", "Invalid",
           invalidCause("metadata.name", "FieldValueInvalid",
                        "Invalid value: \"1web\": a DNS-1035 label")}}});
    // Each step breaks one rule unless noted: 64 characters is one over the limit of 63;
    // "_-x_g_v_" uses allowed characters but starts and ends with an underscore; "Example.com/k"
    // has a capital in its prefix. The last step shows that a prefixed key and an empty value are
    // accepted.
    all.push_back(
        {"LabelsFollowTheQualifiedNameAndValueRules",
         {},
         {{"POST", kCm,
           withMetadata(R"({"name":"c","labels":{"v":")" + std::string(64, 'a') + R"("}})"), 422,
           "", "Invalid",
           invalidCause("metadata.labels", "FieldValueInvalid",
                        "Invalid value: \"" + std::string(64, 'a') +
                            "\": must be no more than 63 characters")},
          {"POST", kCm, withMetadata(R"({"name":"c","labels":{"v":"_-x_g_v_"}})"), 422,
           "ConfigMap \"c\" is invalid: metadata.labels: Invalid value: \"_-x_g_v_\": a valid "
           "label must be an empty string or consist of alphanumeric characters, '-', '_' or "
           "'.', and must start and end with an alphanumeric character (e.g. 'MyValue',  or "
           "'my_value',  or '12345', regex used for validation is "
           "'(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')",
           "Invalid"},
          {"POST", kCm, withMetadata(R"({"name":"c","labels":{"Example.com/k":"v"}})"), 422, "",
           "Invalid",
           invalidCause("metadata.labels", "FieldValueInvalid",
                        "Invalid value: \"Example.com/k\": prefix part a lowercase RFC 1123")},
          // Two broken rules: both named, in brackets.
          {"POST", kCm, withMetadata(R"({"name":"c","labels":{"-k":"v-"}})"), 422, "", "Invalid",
           [](const Reply& reply) {
               Json status = reply.json();
               // The key "-k" and the value "v-" each count, so one label yields two causes.
               EXPECT_EQ(status["details"]["causes"].size(), 2u);
               EXPECT_TRUE(status["message"].get<std::string>().starts_with(
                   "ConfigMap \"c\" is invalid: [metadata.labels: Invalid value: \"-k\": "))
                   << status["message"];
           }},
          {"POST", kCm,
           withMetadata(R"({"name":"c","labels":{"app.kubernetes.io/name":"my_app.v1","e":""}})"),
           201}}});
    // The limit covers keys as well as values. The key "big" takes 3 bytes, so a value of 262144
    // makes 262147 and is refused, while 262141 makes exactly 262144 and passes.
    all.push_back({"AnnotationsHoldAtMost256KiB",
                   {},
                   {{"POST", kCm,
                     withMetadata(R"({"name":"c","annotations":{"big":")" +
                                  std::string(256 * 1024, 'x') + R"("}})"),
                     422, "", "Invalid",
                     invalidCause("metadata.annotations", "FieldValueTooLong",
                                  "Too long: must have at most 262144 bytes")},
                    {"POST", kCm,
                     withMetadata(R"({"name":"c","annotations":{"big":")" +
                                  std::string(256 * 1024 - 3, 'x') + R"("}})"),
                     201}}});
    // Wrong member types fail decoding, whatever fieldValidation says.
    all.push_back(
        {"WrongFieldTypesAreBadRequests",
         {},
         {{"POST", std::string(kCm) + "?fieldValidation=Strict",
           withMetadata(R"({"name":"c"})", R"(,"data":{"flag":true})"), 400,
           "ConfigMap in version \"v1\" cannot be handled as a ConfigMap: json: cannot unmarshal "
           "bool into Go struct field ConfigMap.data of type string",
           "BadRequest"},
          {"POST", std::string(kCm) + "?fieldValidation=Ignore",
           withMetadata(R"({"name":"c","labels":{"n":1}})"), 400,
           "ConfigMap in version \"v1\" cannot be handled as a ConfigMap: json: cannot unmarshal "
           "number into Go struct field ObjectMeta.metadata.labels of type string",
           "BadRequest"},
          {"POST", "/api/v1/namespaces/default/secrets",
           R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s"},"data":{"a":"not base64!"}})",
           400,
           "Secret in version \"v1\" cannot be handled as a Secret: illegal base64 data at input "
           "byte 3",
           "BadRequest"}}});
    // Three steps because dropping stringData from a reply is not enough: the final GET shows that
    // it was not stored either.
    all.push_back(
        {"SecretStringDataIsMergedIntoDataAndNeverKept",
         {},
         {{"POST", "/api/v1/namespaces/default/secrets",
           R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s"},
               "data":{"a":"YQ==","pw":"b2xk"},"stringData":{"pw":"hunter2","n":"ab"}})",
           201, "", "",
           [](const Reply& reply) {
               Json secret = reply.json();
               EXPECT_FALSE(secret.contains("stringData"));
               // For "pw", present in both maps, stringData wins: "hunter2" encodes to
               // aHVudGVyMg== and replaces b2xk. "n" is added as YWI=, the encoding of "ab", and
               // "a" keeps its value.
               EXPECT_EQ(secret["data"],
                         Json::parse(R"({"a":"YQ==","pw":"aHVudGVyMg==","n":"YWI="})"));
               EXPECT_EQ(secret["type"], "Opaque");
           }},
          {"PATCH", "/api/v1/namespaces/default/secrets/s", R"({"stringData":{"a":"z"}})", 200, "",
           "",
           [](const Reply& reply) {
               EXPECT_FALSE(reply.json().contains("stringData"));
               // The patch goes through the same merge: "z" encodes to eg== and replaces the
               // earlier YQ==.
               EXPECT_EQ(reply.json()["data"]["a"], "eg==");
           },
           "application/merge-patch+json"},
          {"GET", "/api/v1/namespaces/default/secrets/s", "", 200, "", "",
           [](const Reply& reply) { EXPECT_FALSE(reply.json().contains("stringData")); }}}});
    // Sent for the POST and again for the PUT, so it leaves out defaulted fields and a
    // resourceVersion on purpose.
    const std::string statefulSet = R"({"apiVersion":"apps/v1","kind":"StatefulSet",
        "metadata":{"name":"db"},"spec":{"serviceName":"db","replicas":1,
        "selector":{"matchLabels":{"app":"db"}},"template":{"metadata":{"labels":{"app":"db"}},
        "spec":{"containers":[{"name":"db","image":"postgres:16"}]}}}})";
    const char kSets[] = "/apis/apps/v1/namespaces/default/statefulsets";
    // The refused change comes first, so the PUT that follows also shows the stored serviceName is
    // still "db". The PUT succeeds only if defaults are filled in before the specs are compared.
    // Changing replicas is on the permitted list.
    all.push_back(
        {"StatefulSetSpecUpdatesAreLimited",
         {},
         {{"POST", kSets, statefulSet, 201},
          {"PATCH", std::string(kSets) + "/db", R"({"spec":{"serviceName":"other"}})", 422,
           "StatefulSet.apps \"db\" is invalid: spec: Forbidden: updates to statefulset spec for "
           "fields other than 'replicas', 'ordinals', 'template', 'updateStrategy', "
           "'persistentVolumeClaimRetentionPolicy' and 'minReadySeconds' are forbidden",
           "Invalid", invalidCause("spec", "FieldValueForbidden", "Forbidden: "),
           "application/merge-patch+json"},
          // The same spec again, defaults left out, is no forbidden change.
          {"PUT", std::string(kSets) + "/db", statefulSet, 200},
          {"PATCH", std::string(kSets) + "/db", R"({"spec":{"replicas":3}})", 200, "", "", nullptr,
           "application/merge-patch+json"}}});
    // Shared by several cases below, whose checks count on its 2 replicas and its app=web
    // selector.
    const std::string deployment = R"({"apiVersion":"apps/v1","kind":"Deployment",
        "metadata":{"name":"web"},"spec":{"replicas":2,
        "selector":{"matchLabels":{"app":"web"}},"template":{"metadata":{"labels":{"app":"web"}},
        "spec":{"containers":[{"name":"web","image":"web:1"}]}}}})";
    const char kDeployments[] = "/apis/apps/v1/namespaces/default/deployments";
    // The first two creates are refused, for labels that miss the selector and for an empty
    // container list. The patch changes selector and template labels together, so they still match
    // and the refusal can only be about the selector having changed.
    all.push_back(
        {"DeploymentsNeedAMatchingSelectorThatNeverChanges",
         {},
         {{"POST", kDeployments,
           R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"a"},
               "spec":{"selector":{"matchLabels":{"app":"x"}},
               "template":{"metadata":{"labels":{"app":"y"}},
               "spec":{"containers":[{"name":"a","image":"a:1"}]}}}})",
           422,
           "Deployment.apps \"a\" is invalid: spec.template.metadata.labels: Invalid value: "
           "map[string]string{\"app\":\"y\"}: `selector` does not match template `labels`",
           "Invalid"},
          {"POST", kDeployments,
           R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"a"},
               "spec":{"selector":{"matchLabels":{"app":"x"}},
               "template":{"metadata":{"labels":{"app":"x"}},"spec":{"containers":[]}}}})",
           422, "", "",
           invalidCause("spec.template.spec.containers", "FieldValueRequired", "Required value")},
          {"POST", kDeployments, deployment, 201},
          {"PATCH", std::string(kDeployments) + "/web",
           R"({"spec":{"selector":{"matchLabels":{"app":"web2"}},
               "template":{"metadata":{"labels":{"app":"web2"}}}}})",
           422, "", "Invalid",
           invalidCause("spec.selector", "FieldValueInvalid",
                        "Invalid value: v1.LabelSelector{MatchLabels:map[string]string{\"app\":"
                        "\"web2\"}"),
           "application/merge-patch+json"}}});
    // What a controller reports: the status follows each change of the spec.
    all.push_back(
        {"DeploymentChangesMoveGenerationAndObservedGeneration",
         {},
         {{"POST", kDeployments, deployment, 201, "", "",
           [](const Reply& reply) {
               EXPECT_EQ(reply.json()["metadata"]["generation"], 1);
               // Already equal to the generation in the reply to the create, so a client waiting
               // for a rollout has nothing to wait for.
               EXPECT_EQ(reply.json()["status"]["observedGeneration"], 1);
           }},
          {"PATCH", std::string(kDeployments) + "/web",
           R"({"spec":{"template":{"spec":{"containers":[{"name":"web","image":"web:2"}]}}}})", 200,
           "", "",
           [](const Reply& reply) {
               // A new image is a change of the spec, so the generation moves from 1 to 2.
               EXPECT_EQ(reply.json()["metadata"]["generation"], 2);
               EXPECT_EQ(reply.json()["status"]["observedGeneration"], 2);
               // This 2 is the replica count from the spec and only happens to equal the
               // generation.
               EXPECT_EQ(reply.json()["status"]["updatedReplicas"], 2);
           },
           "application/strategic-merge-patch+json"},
          // Labels are metadata: no new generation.
          {"PATCH", std::string(kDeployments) + "/web", R"({"metadata":{"labels":{"a":"b"}}})", 200,
           "", "", [](const Reply& reply) { EXPECT_EQ(reply.json()["metadata"]["generation"], 2); },
           "application/merge-patch+json"}}});
    // Reads and writes the Deployment through its scale path, then fetches the Deployment itself
    // to see that the write arrived there.
    all.push_back(
        {"ScaleSubresourceReadsAndWritesTheReplicas",
         {},
         {{"POST", kDeployments, deployment, 201},
          {"GET", std::string(kDeployments) + "/web/scale", "", 200, "", "",
           [](const Reply& reply) {
               Json scale = reply.json();
               EXPECT_EQ(scale["kind"], "Scale");
               EXPECT_EQ(scale["apiVersion"], "autoscaling/v1");
               EXPECT_EQ(scale["spec"]["replicas"], 2);
               // Written as selector text and not as a map: {"app":"web"} becomes "app=web".
               EXPECT_EQ(scale["status"]["selector"], "app=web");
           }},
          {"PATCH", std::string(kDeployments) + "/web/scale", R"({"spec":{"replicas":5}})", 200, "",
           "",
           [](const Reply& reply) {
               EXPECT_EQ(reply.json()["kind"], "Scale");
               EXPECT_EQ(reply.json()["spec"]["replicas"], 5);
               // The status follows in the same reply, without a separate step for the replicas to
               // come up.
               EXPECT_EQ(reply.json()["status"]["replicas"], 5);
           },
           "application/merge-patch+json"},
          {"GET", std::string(kDeployments) + "/web", "", 200, "", "",
           [](const Reply& reply) {
               EXPECT_EQ(reply.json()["spec"]["replicas"], 5);
               // Scaling changes spec.replicas, so it counts as a change of the spec like a direct
               // patch would.
               EXPECT_EQ(reply.json()["metadata"]["generation"], 2);
               EXPECT_EQ(reply.json()["status"]["observedGeneration"], 2);
           }},
          {"PATCH", std::string(kDeployments) + "/web/scale", R"({"spec":{"replicas":-1}})", 422,
           "", "Invalid", nullptr, "application/merge-patch+json"}}});
    // Lists.
    all.push_back({"ListSelectsByLabelAndFieldAndLeavesItemKindsOut",
                   {configMap("a"), configMap("b"),
                    Json::parse(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c",
                                   "namespace":"default","labels":{"tier":"web"}}})")},
                   {{"GET", std::string(kCm) + "?labelSelector=tier%3Dweb", "", 200, "", "",
                     [](const Reply& reply) {
                         Json list = reply.json();
                         EXPECT_EQ(list["kind"], "ConfigMapList");
                         // Stops before items[0] is read from an empty list.
                         ASSERT_EQ(list["items"].size(), 1u);
                         EXPECT_EQ(list["items"][0]["metadata"]["name"], "c");
                         // The list's own kind already tells what the items are, so they do not
                         // repeat it.
                         EXPECT_FALSE(list["items"][0].contains("kind"));
                     }},
                    {"GET", "/api/v1/configmaps?fieldSelector=metadata.name%3Db", "", 200, "", "",
                     [](const Reply& reply) {
                         ASSERT_EQ(reply.json()["items"].size(), 1u);
                         EXPECT_EQ(reply.json()["items"][0]["metadata"]["name"], "b");
                     }}}});
    return all;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// Holds no state: the test body creates its own server, so cases cannot affect each other and may
// run in whatever order.
class ApiServerTest : public ::testing::TestWithParam<Case> {};

TEST_P(ApiServerTest, AnswersAsARealServer) {
    const Case& c = GetParam();
    ApiServer server;
    // An unset std::function tests false; calling it would throw.
    if (c.setUp) {
        c.setUp(server);
    }
    for (const auto& object : c.seed) {
        server.seed(object);
    }
    Client client(server);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        // Adds the step, counted from 1, to failures reported below, including those raised inside
        // step.check, whose own line would not tell which request was sent.
        SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + step.method + " " + step.target);
        Reply reply = client.send(step.method, step.target, step.body, step.contentType);
        ASSERT_EQ(reply.status, step.status) << reply.body;
        // Giving a message or a reason marks the step as a refusal, so the body must then be a
        // failure Status. A step with neither has only its status code and its check compared.
        if (!step.message.empty() || !step.reason.empty()) {
            Json status = reply.json();
            EXPECT_EQ(status["kind"], "Status");
            EXPECT_EQ(status["apiVersion"], "v1");
            EXPECT_EQ(status["status"], "Failure");
            // The code inside the body must repeat the HTTP status of the reply.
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

// The generator passes the case name on as the test name, for example
// Writes/ApiServerTest.AnswersAsARealServer/DryRunCreateStoresNothing, so a single case can be
// picked with a filter.
INSTANTIATE_TEST_SUITE_P(Writes, ApiServerTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace kelpforge::testsupport::apiserver::testing
