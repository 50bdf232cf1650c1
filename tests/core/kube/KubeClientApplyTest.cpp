/*
 * Checks which HTTP requests the client sends for applying, deleting, probing and reading objects,
 * and what it reports back. A test seeds the fixture's server or scripts single answers, calls the
 * client with some settings, waits on the returned future and then compares the server's journal,
 * its store, the captured log messages or the exception text. Larger groups of cases are tables
 * run by parameterized tests, which share the journal helpers of one base fixture. Scripts and
 * seeds must be in place before the call, and the journal is cleared between two rounds of one
 * test.
 */
#include "core/kube/KubeClient.hpp"

#include "core/kube/ResourceClientFixture.hpp"
#include "core/util/Errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelpforge::core::kube {
namespace {

using namespace std::chrono_literals;

using json::Json;
using testing::ResourceClientFixture;
using testing::apiserver::Answer;

// The descriptors from configMap() name no namespace, so these paths also state that such objects
// go to default.
const std::string kConfigMaps = "/api/v1/namespaces/default/configmaps";
// Expected queries are compared as text, so the order of the parameters counts. Creations, patches
// and puts share this query, while reads and deletions are expected without one.
const std::string kWrite = "?fieldManager=kubectl-client-side-apply&fieldValidation=Strict";

// A request as the tests expect it: method, path and query ("" when none).
std::string line(const std::string& method, const std::string& path,
                 const std::string& query = "") {
    // The query must bring its own "?", because the journal stores it without one and sent() adds
    // it before comparing.
    return method + " " + path + query;
}

// Base of the fixtures below. The helpers read the journal afresh on each call, so what they
// return depends on when they are called and on the last clearJournal().
class KubeClientApplyTest : public ResourceClientFixture {
protected:
    // What reached the stand-in, discovery left out.
    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        for (const auto& e : server_.journal()) {
            // Discovery is told apart by depth: "/apis/apps/v1" has three slashes and is dropped,
            // while "/apis/apps/v1/namespaces/default/deployments" has more and is kept. Dropping
            // it keeps the expected sequences independent of how often and when the client looks
            // up resource kinds.
            bool discovery =
                e.method == "GET" && (e.path == "/api/v1" || e.path == "/api" ||
                                      (e.path.starts_with("/apis/") &&
                                       std::count(e.path.begin(), e.path.end(), '/') <= 3));
            if (!discovery) {
                out.push_back(e.method + " " + e.path + (e.query.empty() ? "" : "?" + e.query));
            }
        }
        return out;
    }

    // Unlike sent(), this does not leave out discovery, so asking for "GET" would return those
    // reads as well. The entries are copies and stay valid after the journal is cleared.
    std::vector<testing::apiserver::JournalEntry> entries(const std::string& method) const {
        std::vector<testing::apiserver::JournalEntry> out;
        for (const auto& e : server_.journal()) {
            if (e.method == method) {
                out.push_back(e);
            }
        }
        return out;
    }

    // Name and value are pasted into the JSON text unescaped, so they must not contain quotes or
    // backslashes. The object goes straight into the server's store rather than through the
    // client.
    void seedConfigMap(const std::string& name, const std::string& value = "1") {
        server_.seed(Json::parse(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":")" +
                                 name + R"(","namespace":"default"},"data":{"a":")" + value +
                                 R"("}})"));
    }

    std::string url(const std::string& path) const { return server_.baseUrl() + path; }
};

// The value "2" differs from the "1" that seedConfigMap() stores by default, so a test can tell
// from the live object whether the write arrived. extraMetadata is pasted right after the name and
// must therefore begin with a comma, as in ,"annotations":{}.
std::string configMap(const std::string& name = "web", const std::string& extraMetadata = "") {
    return R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":")" + name + "\"" +
           extraMetadata + R"(},"data":{"a":"2"}})";
}

// --- The request sequence of one object ---

struct Scripted {
    std::string method;
    std::string path;
    // Used up in order, after which the server answers from its store again. One scripted 422 for
    // a PATCH therefore makes the first attempt fail and lets the second one really change the
    // object.
    std::vector<Answer> answers;
};

// One row of the sequence table. The trailing members have defaults, so a failing case stops after
// the failure text and a succeeding one gives an empty text followed by the status.
struct SequenceCase {
    std::string name;
    std::map<std::string, std::string> settings;
    bool seeded = false;
    std::vector<Scripted> scripts;
    // The complete list in order, without discovery: a request too many fails the case just as a
    // missing one does.
    std::vector<std::string> expected;
    std::string failure; // empty: success; "{base}" stands for the server's base URL
    // Looked at only when failure is empty, as a failed apply delivers no response to check.
    int finalStatus = 0;
    std::string finalQuery; // the query of the last answer's request, when not empty
};

class KubeClientApplySequenceTest : public KubeClientApplyTest,
                                    public ::testing::WithParamInterface<SequenceCase> {};

// Applies the same ConfigMap web in every case, so the cases differ only in settings, seeding and
// scripted answers. The outcome is checked first and the request sequence last, for successes and
// failures alike, because a failure must also not have sent anything more.
TEST_P(KubeClientApplySequenceTest, sendsTheSequenceOfTheCase) {
    const auto& c = GetParam();
    if (c.seeded) {
        seedConfigMap("web");
    }
    for (const auto& s : c.scripts) {
        server_.script(s.method, s.path, s.answers);
    }
    auto kube = client(c.settings);
    // Kept outside the try block below, so an error thrown by the call itself fails the test: the
    // failures of this table have to arrive through the future.
    auto result = kube->apply(configMap(), "json", {});
    if (c.failure.empty()) {
        auto responses = result.get(10s);
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0]->statusCode(), c.finalStatus);
        if (!c.finalQuery.empty()) {
            // Only the part from the "?" on is compared, since the rest of the URI contains the
            // server's address, which the table cannot know. This is how the dry run cases check a
            // request that never reached the server.
            auto uri = responses[0]->uri();
            EXPECT_EQ(uri.substr(uri.find('?')), c.finalQuery);
        }
    } else {
        try {
            result.get(10s);
            FAIL() << "the apply succeeded";
        } catch (const util::InvalidStateError& e) {
            std::string expected = c.failure;
            // The table is built before the fixture starts its server, so the address is filled in
            // here. Each round replaces the six characters of "{base}" and searches again, until
            // none is left.
            for (auto at = expected.find("{base}"); at != std::string::npos;
                 at = expected.find("{base}")) {
                expected.replace(at, 6, server_.baseUrl());
            }
            EXPECT_EQ(e.what(), expected);
        }
    }
    std::vector<std::string> expected;
    for (const auto& e : c.expected) {
        expected.push_back(e);
    }
    EXPECT_EQ(sent(), expected);
}

// Built from kConfigMaps, which must stay above it: constants in one source file are initialized
// in the order in which they are written.
const std::string kWeb = kConfigMaps + "/web";
// A creation conflict whose details name serviceaccounts, although the object being applied is a
// ConfigMap. The client's second attempt depends on this answer and not on the kind it applies.
const Json kSaConflict =
    testing::apiserver::statusObject(409, "AlreadyExists", "serviceaccounts \"web\" already exists",
                                     Json{{"name", "web"}, {"kind", "serviceaccounts"}});

// A 404 or 403 on the read leads to creation, a 500 stops before any write. Creation needs 201, so
// even a 200 fails. A serviceaccounts conflict restarts with a new read, once: a second 409 is
// final and its own body, "again", is reported. A 422 on the update is followed by one read and
// one more PATCH, which must answer 200. If that retry gets 201, or the live resourceVersion is
// the number 7 and not a string, the error quotes the first answer, "422\nstale".
INSTANTIATE_TEST_SUITE_P(
    Cases, KubeClientApplySequenceTest,
    ::testing::Values(
        SequenceCase{"createsAnAbsentObject",
                     {},
                     false,
                     {},
                     {line("GET", kWeb), line("POST", kConfigMaps, kWrite)},
                     "",
                     201},
        SequenceCase{"patchesAPresentObject",
                     {},
                     true,
                     {},
                     {line("GET", kWeb), line("PATCH", kWeb, kWrite)},
                     "",
                     200},
        SequenceCase{"leavesOutSkippedFieldValidation",
                     {{"kelpforge.kube.fieldValidation", "skip"}},
                     false,
                     {},
                     {line("GET", kWeb),
                      line("POST", kConfigMaps, "?fieldManager=kubectl-client-side-apply")},
                     "",
                     201},
        SequenceCase{"dryRunMocksEveryRequest",
                     {{"kelpforge.kube.dryRun", "true"}},
                     false,
                     {},
                     {},
                     "",
                     200,
                     "?fieldManager=kubectl-client-side-apply&dryRun=All&fieldValidation=Strict"},
        SequenceCase{"dryRunWithRealReadsCreatesThroughTheMock",
                     {{"kelpforge.kube.dryRun", "true"},
                      {"kelpforge.kube.skipDryRunForGet", "true"},
                      {"kelpforge.kube.fieldValidation", "skip"}},
                     false,
                     {},
                     {line("GET", kWeb)},
                     "",
                     200,
                     "?fieldManager=kubectl-client-side-apply&dryRun=All"},
        SequenceCase{
            "dryRunWithRealReadsUpdatesThroughTheMock",
            {{"kelpforge.kube.dryRun", "true"}, {"kelpforge.kube.skipDryRunForGet", "true"}},
            true,
            {},
            {line("GET", kWeb)},
            "",
            200},
        SequenceCase{"aRefusedReadIsAbsence",
                     {},
                     false,
                     {{"GET", kWeb, {Answer::text(403, "forbidden")}}},
                     {line("GET", kWeb), line("POST", kConfigMaps, kWrite)},
                     "",
                     201},
        SequenceCase{"aRefusedCreationFails",
                     {},
                     false,
                     {{"GET", kWeb, {Answer::text(403, "forbidden")}},
                      {"POST", kConfigMaps, {Answer::text(403, "no")}}},
                     {line("GET", kWeb), line("POST", kConfigMaps, kWrite)},
                     "Can't create web (configmaps): (POST {base}" + kConfigMaps + kWrite +
                         ") 403\nno"},
        SequenceCase{"aCreationAnswered200Fails",
                     {},
                     false,
                     {{"POST", kConfigMaps, {Answer::text(200, "{}")}}},
                     {line("GET", kWeb), line("POST", kConfigMaps, kWrite)},
                     "Can't create web (configmaps): (POST {base}" + kConfigMaps + kWrite +
                         ") 200\n{}"},
        SequenceCase{"aFailedReadWritesNothing",
                     {},
                     true,
                     {{"GET", kWeb, {Answer::text(500, "down")}}},
                     {line("GET", kWeb)},
                     "Invalid HTTP response: (GET {base}" + kWeb + ") 500"},
        SequenceCase{"aServiceAccountConflictReadsAgainOnce",
                     {},
                     true,
                     {{"GET", kWeb, {Answer::text(404, "{}")}},
                      {"POST", kConfigMaps, {Answer::json(409, kSaConflict)}}},
                     {line("GET", kWeb), line("POST", kConfigMaps, kWrite), line("GET", kWeb),
                      line("PATCH", kWeb, kWrite)},
                     "",
                     200},
        SequenceCase{
            "aSecondServiceAccountConflictFails",
            {},
            false,
            {{"GET", kWeb, {Answer::text(404, "{}"), Answer::text(404, "{}")}},
             {"POST", kConfigMaps, {Answer::json(409, kSaConflict), Answer::text(409, "again")}}},
            {line("GET", kWeb), line("POST", kConfigMaps, kWrite), line("GET", kWeb),
             line("POST", kConfigMaps, kWrite)},
            "Can't create web (configmaps): (POST {base}" + kConfigMaps + kWrite + ") 409\nagain"},
        SequenceCase{"anotherConflictFailsAtOnce",
                     {},
                     false,
                     {{"POST",
                       kConfigMaps,
                       {Answer::text(
                           409, R"({"reason":"AlreadyExists","details":{"kind":"configmaps"}})")}}},
                     {line("GET", kWeb), line("POST", kConfigMaps, kWrite)},
                     "Can't create web (configmaps): (POST {base}" + kConfigMaps + kWrite +
                         R"() 409
{"reason":"AlreadyExists","details":{"kind":"configmaps"}})"},
        SequenceCase{"anInvalidUpdateIsReversionedOnce",
                     {},
                     true,
                     {{"PATCH", kWeb, {Answer::text(422, "stale")}}},
                     {line("GET", kWeb), line("PATCH", kWeb, kWrite), line("GET", kWeb),
                      line("PATCH", kWeb, kWrite)},
                     "",
                     200},
        SequenceCase{"aReversionedUpdateAnswered201Fails",
                     {},
                     true,
                     {{"PATCH", kWeb, {Answer::text(422, "stale"), Answer::text(201, "{}")}}},
                     {line("GET", kWeb), line("PATCH", kWeb, kWrite), line("GET", kWeb),
                      line("PATCH", kWeb, kWrite)},
                     "Can't update web (configmaps): (PATCH {base}" + kWeb + kWrite +
                         ") 422\nstale"},
        SequenceCase{"aNumericLiveVersionFailsTheRetry",
                     {},
                     true,
                     {{"GET",
                       kWeb,
                       {Answer::text(200, R"({"kind":"ConfigMap","metadata":{"name":"web"}})"),
                        Answer::text(200, R"({"metadata":{"resourceVersion":7}})")}},
                      {"PATCH", kWeb, {Answer::text(422, "stale")}}},
                     {line("GET", kWeb), line("PATCH", kWeb, kWrite), line("GET", kWeb)},
                     "Can't update web (configmaps): (PATCH {base}" + kWeb + kWrite +
                         ") 422\nstale"},
        SequenceCase{"anUpdateAnswered201Succeeds",
                     {},
                     true,
                     {{"PATCH", kWeb, {Answer::text(201, "{}")}}},
                     {line("GET", kWeb), line("PATCH", kWeb, kWrite)},
                     "",
                     201},
        SequenceCase{"aRefusedUpdateFails",
                     {},
                     true,
                     {{"PATCH", kWeb, {Answer::text(409, "busy")}}},
                     {line("GET", kWeb), line("PATCH", kWeb, kWrite)},
                     "Can't update web (configmaps): (PATCH {base}" + kWeb + kWrite +
                         ") 409\nbusy"}),
    [](const auto& info) { return info.param.name; });

// Applies two YAML documents in one call, one namespaced and one cluster-wide, and the log lines
// differ accordingly: only the first names a namespace. The map passed to apply ends up in
// metadata.labels of the live object.
TEST_F(KubeClientApplyTest, createsInTheNamedNamespaceAndLogsIt) {
    // The target namespace has to exist in the store before the Deployment is created in it.
    server_.seed(
        Json::parse(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"apps"}})"));
    auto kube = client();
    auto responses = kube->apply(R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: web
  namespace: apps
spec:
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec: {containers: [{name: web, image: nginx}]}
---
apiVersion: v1
kind: Namespace
metadata:
  name: other
)",
                                 "yaml", {{"kelpforge.timestamp", "5"}})
                         .get(10s);
    ASSERT_EQ(responses.size(), 2u);
    auto infos = messages(logging::Level::INFO);
    // Each message is searched for on its own, so the test does not depend on the order in which
    // the two objects are logged.
    for (const char* expected :
         {"Applying 'web' (kind=deployments) for namespace 'apps'",
          "Applying 'other' (kind=namespaces)", "Created web (deployments) successfully",
          "Created other (namespaces) successfully"}) {
        EXPECT_NE(std::find(infos.begin(), infos.end(), expected), infos.end()) << expected;
    }
    auto live = server_.store().find("apps/v1", "Deployment", "apps", "web");
    ASSERT_TRUE(live);
    EXPECT_EQ((*live)["metadata"]["labels"]["kelpforge.timestamp"], "5");
}

// The scripted 422 forces a second PATCH, so both bodies can be compared. The first one carries no
// resourceVersion and the second one does, as a string. The kelpforge.delete.propagationPolicy
// member is an instruction to the client inside the descriptor's metadata and is checked to be
// gone from the body sent.
TEST_F(KubeClientApplyTest, theReversionedUpdateCarriesTheLiveVersionAndNeverThePolicyMember) {
    seedConfigMap("web");
    server_.script("PATCH", kWeb, {Answer::text(422, "stale")});
    auto kube = client();
    kube->apply(configMap("web", R"(,"kelpforge.delete.propagationPolicy":"Orphan")"), "json", {})
        .get(10s);
    auto patches = entries("PATCH");
    ASSERT_EQ(patches.size(), 2u);
    auto first = Json::parse(patches[0].body);
    auto second = Json::parse(patches[1].body);
    EXPECT_FALSE(first["metadata"].contains("resourceVersion"));
    EXPECT_FALSE(first["metadata"].contains("kelpforge.delete.propagationPolicy"));
    auto live = server_.store().find("v1", "ConfigMap", "default", "web");
    ASSERT_TRUE(live);
    EXPECT_TRUE(second["metadata"]["resourceVersion"].is_string());
    EXPECT_EQ(Json::parse(patches[1].body)["data"]["a"], "2");
    EXPECT_EQ((*live)["data"]["a"], "2");
}

// The live object differs from the descriptor by a uid, a status, the timestamp label and 1.0 in
// place of 1, none of which counts as a change. The apply then ends with the read, and its
// response is that of the GET.
TEST_F(KubeClientApplyTest, anUnchangedSkippableObjectCostsOneRead) {
    const std::string path = "/api/v1/namespaces/default/persistentvolumeclaims/data";
    std::string live =
        R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"name":"data","uid":"x",
        "labels":{"a":"1","kelpforge.timestamp":"5"}},"spec":{"resources":{"requests":{"storage":1.0}}},
        "status":{"phase":"Bound"}})";
    std::string descriptor = R"({"apiVersion":"v1","kind":"PersistentVolumeClaim",
        "metadata":{"name":"data","labels":{"a":"1"}},"spec":{"resources":{"requests":{"storage":1}}}})";
    // Repeating answers serve both rounds of the test, so the PATCH of the second round cannot
    // alter what is read.
    server_.script("GET", path, {Answer::text(200, live)}, true);
    server_.script("PATCH", path, {Answer::text(200, "{}")}, true);
    auto kube = client();
    auto responses = kube->apply(descriptor, "json", {{"kelpforge.timestamp", "6"}}).get(10s);
    EXPECT_EQ(responses[0]->request().method(), "GET");
    EXPECT_EQ(sent(), std::vector<std::string>{line("GET", path)});

    server_.clearJournal();
    // With another value for skipUpdateForKinds the same unchanged descriptor is patched, so the
    // skip is bound to the kinds in that setting. The journal was cleared above, which leaves only
    // the requests of this round.
    kube = client({{"kelpforge.kube.skipUpdateForKinds", ""}});
    kube->apply(descriptor, "json", {}).get(10s);
    EXPECT_EQ(sent(), (std::vector<std::string>{line("GET", path), line("PATCH", path, kWrite)}));
}

// The exception comes from apply() itself and not from the future, so a caller sees it without
// calling get(). The journal is cleared after the client is made, to count only what apply() would
// send.
TEST_F(KubeClientApplyTest, aDocumentWithoutKindFailsTheCallBeforeAnyRequest) {
    auto kube = client();
    server_.clearJournal();
    EXPECT_THROW(kube->apply(R"({"metadata":{"name":"x"}})", "json", {}),
                 util::InvalidArgumentError);
    EXPECT_TRUE(sent().empty());
}

// --- Update strategies ---

struct StrategyCase {
    std::string name;
    std::map<std::string, std::string> settings;
    std::string annotations;           // JSON members of metadata.annotations
    // More than one entry means that the client needed several writes, such as a fallback PATCH or
    // a deletion followed by a creation.
    std::vector<std::string> expected; // method and content type of each write
};

class KubeClientStrategyTest : public KubeClientApplyTest,
                               public ::testing::WithParamInterface<StrategyCase> {};

// Since web is seeded, each case takes the update path, and the reads are left out because only
// the kind of write is of interest. A missing Content-Type header would show up as an empty text
// after the method.
TEST_P(KubeClientStrategyTest, choosesTheUpdateRequest) {
    const auto& c = GetParam();
    seedConfigMap("web");
    auto kube = client(c.settings);
    std::string extra = c.annotations.empty() ? "" : ",\"annotations\":{" + c.annotations + "}";
    kube->apply(configMap("web", extra), "json", {}).get(10s);
    std::vector<std::string> writes;
    for (const auto& e : server_.journal()) {
        if (e.method != "GET") {
            writes.push_back(e.method + " " + e.header("Content-Type").value_or(""));
        }
    }
    EXPECT_EQ(writes, c.expected);
}

// Settings and annotations choose the same things under different names. The annotation value for
// true is compared without regard to case, so "TRUE" and "True" work, while "yes" leaves the
// default patch in place. When put and force are both set, the one PUT shows that nothing was
// deleted. The application/json patch type yields two writes, the annotated type and then the
// merge patch, a fallback that anUnsupportedPatchTypeFallsBackToMergePatchOnce follows with its
// statuses.
INSTANTIATE_TEST_SUITE_P(
    Cases, KubeClientStrategyTest,
    ::testing::Values(
        StrategyCase{
            "strategicPatchByDefault", {}, "", {"PATCH application/strategic-merge-patch+json"}},
        StrategyCase{"patchTypeFromTheSetting",
                     {{"kelpforge.kube.patchContentType", "application/merge-patch+json"}},
                     "",
                     {"PATCH application/merge-patch+json"}},
        StrategyCase{"patchTypeFromTheAnnotation",
                     {},
                     R"("io.tavoro.kelpforge/patchContentType":"application/json")",
                     {"PATCH application/json", "PATCH application/merge-patch+json"}},
        StrategyCase{"putFromAnUpperCaseAnnotation",
                     {},
                     R"("io.tavoro.kelpforge/putOnUpdate":"TRUE")",
                     {"PUT application/json"}},
        StrategyCase{"yesIsNotTrue",
                     {},
                     R"("io.tavoro.kelpforge/putOnUpdate":"yes")",
                     {"PATCH application/strategic-merge-patch+json"}},
        StrategyCase{"putFromTheSetting",
                     {{"kelpforge.kube.putOnUpdate", "true"}},
                     "",
                     {"PUT application/json"}},
        StrategyCase{"putWinsOverForce",
                     {{"kelpforge.kube.putOnUpdate", "true"}, {"kelpforge.kube.force", "true"}},
                     "",
                     {"PUT application/json"}},
        StrategyCase{"forceFromTheAnnotationRecreates",
                     {},
                     R"("io.tavoro.kelpforge/force":"True")",
                     {"DELETE application/json", "POST application/json"}}),
    [](const auto& info) { return info.param.name; });

// The server answers 415 to a strategic merge patch of this custom kind, and the client repeats
// the update as a merge patch. In the second round the merge patch is the configured type, so
// there is nothing left to fall back to: one 415 ends in InvalidStateError without another PATCH.
TEST_F(KubeClientApplyTest, anUnsupportedPatchTypeFallsBackToMergePatchOnce) {
    defineCustomKind("example.com", "Widget", "widgets");
    server_.seed(Json::parse(R"({"apiVersion":"example.com/v1","kind":"Widget",
        "metadata":{"name":"w","namespace":"default"},"spec":{"size":1}})"));
    const std::string widget = R"({"apiVersion":"example.com/v1","kind":"Widget",
        "metadata":{"name":"w"},"spec":{"size":2}})";
    // Pairs each PATCH's content type with the status it got, so the refused attempt and the
    // accepted one can be told apart.
    auto types = [this] {
        std::vector<std::string> out;
        for (const auto& e : entries("PATCH")) {
            out.push_back(e.header("Content-Type").value_or("") + " " + std::to_string(e.status));
        }
        return out;
    };
    auto responses = client()->apply(widget, "json", {}).get(10s);
    EXPECT_EQ(responses[0]->statusCode(), 200);
    EXPECT_EQ(types(), (std::vector<std::string>{"application/strategic-merge-patch+json 415",
                                                 "application/merge-patch+json 200"}));

    server_.clearJournal();
    const std::string path = "/apis/example.com/v1/namespaces/default/widgets/w";
    server_.script("PATCH", path, {Answer::text(415, "no")});
    auto kube = client({{"kelpforge.kube.patchContentType", "application/merge-patch+json"}});
    EXPECT_THROW(kube->apply(widget, "json", {}).get(10s), util::InvalidStateError);
    EXPECT_EQ(types(), std::vector<std::string>{"application/merge-patch+json 415"});
}

// The first apply finds nothing and creates the Deployment, the second finds it and replaces it.
// The new creation may be sent only after the deletion has completed, otherwise it would meet the
// old object, which is why polls lie between the two writes.
TEST_F(KubeClientApplyTest, forcedReplacementEndsWithTheObjectPresent) {
    server_.store().setTermination("deployments", {2, 0ms});
    const std::string deployment = R"({"apiVersion":"apps/v1","kind":"Deployment",
        "metadata":{"name":"web","namespace":"default"},
        "spec":{"selector":{"matchLabels":{"app":"web"}},
          "template":{"metadata":{"labels":{"app":"web"}},
            "spec":{"containers":[{"name":"web","image":"nginx"}]}}}})";
    auto kube = client({{"kelpforge.kube.force", "true"}});
    // Short intervals keep the test fast, and sixty of them leave enough polls for the deletion to
    // finish.
    kube->setWaits({5ms, 60});
    kube->apply(deployment, "json", {}).get(10s);
    std::string path = "/apis/apps/v1/namespaces/default/deployments";
    kube->apply(deployment, "json", {}).get(10s);
    // The creation, then the replacement: deletion without grace period, polls, creation. A poll
    // in flight when the wait ends may still reach the server after the creation.
    std::vector<std::string> writes;
    for (const auto& request : sent()) {
        if (!request.starts_with("GET ")) {
            writes.push_back(request);
        }
    }
    EXPECT_EQ(writes,
              (std::vector<std::string>{line("POST", path, kWrite), line("DELETE", path + "/web"),
                                        line("POST", path, kWrite)}));
    // At least three reads: one at the start of each apply and one or more polls. The upper end is
    // left open because the number of polls depends on timing.
    EXPECT_GE(requests("GET", path + "/web"), 3u);
    EXPECT_TRUE(server_.store().find("apps/v1", "Deployment", "default", "web"));
    EXPECT_EQ(
        Json::parse(entries("DELETE")[0].body),
        Json::parse(
            R"({"kind":"DeleteOptions","apiVersion":"v1","propagationPolicy":"Foreground"})"));
}

// The object is still there after all five polls, so the wait fails and its exception comes out of
// the future of apply(). No POST may follow, since creating over an object that is still
// terminating would conflict with it.
TEST_F(KubeClientApplyTest, forcedReplacementOfAStayingObjectSendsNoCreation) {
    seedConfigMap("web");
    server_.store().setTermination("configmaps", {1000, 0ms});
    auto kube = client({{"kelpforge.kube.force", "true"}});
    kube->setWaits({2ms, 5});
    try {
        kube->apply(configMap(), "json", {}).get(10s);
        FAIL() << "the replacement succeeded";
    } catch (const util::InvalidArgumentError& e) {
        EXPECT_EQ(std::string(e.what()), R"(Resource was not deleted in 30s: {"name":"web"})");
    }
    EXPECT_EQ(requests("POST", kConfigMaps), 0u);
}

// The read is real but deletion and creation are answered by the mock, so web stays on the server.
// Polling for its absence could not succeed, hence the client goes straight on to the mocked POST,
// whose response is returned.
TEST_F(KubeClientApplyTest, forcedReplacementUnderDryRunDoesNotWait) {
    seedConfigMap("web");
    auto kube = client({{"kelpforge.kube.force", "true"},
                        {"kelpforge.kube.dryRun", "true"},
                        {"kelpforge.kube.skipDryRunForGet", "true"}});
    auto responses = kube->apply(configMap(), "json", {}).get(10s);
    EXPECT_EQ(responses[0]->request().method(), "POST");
    EXPECT_EQ(sent(), std::vector<std::string>{line("GET", kWeb)});
}

// Of the four spec members in the descriptor, only replicas and serviceName are sent by default.
// The names of the others are logged in the order in which they stand in the descriptor. The
// scripted live object has no spec at all, so the filter works on the descriptor alone.
TEST_F(KubeClientApplyTest, statefulSetUpdatesKeepOnlyTheAllowedSpecMembers) {
    const std::string path = "/apis/apps/v1/namespaces/default/statefulsets/db";
    server_.script("GET", path, {Answer::text(200, R"({"kind":"StatefulSet"})")}, true);
    server_.script("PATCH", path, {Answer::text(200, "{}")}, true);
    const std::string set =
        R"({"apiVersion":"apps/v1","kind":"StatefulSet","metadata":{"name":"db"},
        "spec":{"replicas":1,"serviceName":"db","volumeClaimTemplates":[],"podManagementPolicy":"Parallel"}})";
    client()->apply(set, "json", {}).get(10s);
    EXPECT_EQ(Json::parse(entries("PATCH").at(0).body)["spec"],
              Json::parse(R"({"replicas":1,"serviceName":"db"})"));
    auto infos = messages(logging::Level::INFO);
    EXPECT_NE(
        std::find(infos.begin(), infos.end(),
                  "Important: filtering descriptor spec attributes (@statefulsets/default/db) "
                  "for update (volumeClaimTemplates, podManagementPolicy update is not "
                  "supported)"),
        infos.end());

    server_.clearJournal();
    // The setting replaces the default list and does not add to it: serviceName passed before and
    // is now dropped too.
    client({{"kelpforge.kube.filters.statefuleset.spec.allowed", "replicas"}})
        ->apply(set, "json", {})
        .get(10s);
    EXPECT_EQ(Json::parse(entries("PATCH").at(0).body)["spec"], Json::parse(R"({"replicas":1})"));
}

// --- The change test ---

struct ChangeCase {
    std::string name;
    // An empty text means no object at all, which is not the same as the JSON text null, a value
    // that is present and is compared.
    std::string live;       // "" : absent
    std::string descriptor; // "" : absent
    bool changed;
};

class KubeClientNeedsUpdateTest : public ::testing::TestWithParam<ChangeCase> {};

// needsUpdate() takes pointers, with nullptr for an absent side. The optionals own the parsed
// values and keep them alive for the duration of the call.
TEST_P(KubeClientNeedsUpdateTest, comparesByTheChangeRules) {
    const auto& c = GetParam();
    std::optional<Json> live, descriptor;
    if (!c.live.empty()) {
        live = Json::parse(c.live);
    }
    if (!c.descriptor.empty()) {
        descriptor = Json::parse(c.descriptor);
    }
    EXPECT_EQ(KubeClient::needsUpdate(live ? &*live : nullptr, descriptor ? &*descriptor : nullptr),
              c.changed);
}

// Within objects only the descriptor's members are looked at, so a live uid is no change, the
// timestamp is skipped at any depth, and 1 equals 1.0. Inside arrays the comparison is strict: an
// extra live member such as pull, a different timestamp, a different length, and [1] against [1.0]
// all count as changes. Just the order of members within an element does not matter.
INSTANTIATE_TEST_SUITE_P(
    Cases, KubeClientNeedsUpdateTest,
    ::testing::Values(
        ChangeCase{"bothAbsent", "", "", false}, ChangeCase{"liveAbsent", "", "1", true},
        ChangeCase{"timestampSkipped",
                   R"({"metadata":{"labels":{"a":"1","kelpforge.timestamp":"5"},"uid":"x"}})",
                   R"({"metadata":{"labels":{"a":"1","kelpforge.timestamp":"6"}}})", false},
        ChangeCase{"timestampSkippedAtAnyDepth", R"({"x":{"kelpforge.timestamp":1}})",
                   R"({"x":{"kelpforge.timestamp":2}})", false},
        ChangeCase{"labelChanged", R"({"metadata":{"labels":{"a":"1"}}})",
                   R"({"metadata":{"labels":{"a":"2"}}})", true},
        ChangeCase{"memberMissingLive", R"({"a":1})", R"({"a":1,"b":2})", true},
        ChangeCase{"integerEqualsFloat", R"({"replicas":1})", R"({"replicas":1.0})", false},
        ChangeCase{"textAgainstNumber", R"({"replicas":1})", R"({"replicas":"1"})", true},
        ChangeCase{"trueAgainstFalse", "true", "false", true},
        ChangeCase{"nullAgainstNull", "null", "null", false},
        ChangeCase{"arrayWithDefaultedMembers", R"({"c":[{"name":"a","image":"x","pull":"y"}]})",
                   R"({"c":[{"name":"a","image":"x"}]})", true},
        ChangeCase{"arrayMemberOrderIgnored", R"([{"a":1,"b":2}])", R"([{"b":2,"a":1}])", false},
        ChangeCase{"arrayNumberScaleCounts", "[1]", "[1.0]", true},
        ChangeCase{"arrayTimestampCounts", R"([{"kelpforge.timestamp":"1"}])",
                   R"([{"kelpforge.timestamp":"2"}])", true},
        ChangeCase{"arrayLength", "[1,2]", "[1]", true}),
    [](const auto& info) { return info.param.name; });

// --- Deletions, existence, reads ---

struct DeleteCase {
    std::string name;
    std::map<std::string, std::string> settings;
    std::string metadata; // extra JSON members of metadata
    // A value of -1 leaves gracePeriodSeconds out of the body, whereas 0 is a real value and is
    // sent.
    int grace;
    std::string body;
};

class KubeClientDeleteTest : public KubeClientApplyTest,
                             public ::testing::WithParamInterface<DeleteCase> {};

// The body is compared as text, so the order of its members is part of what is checked:
// gracePeriodSeconds, when present, stands between apiVersion and propagationPolicy. Exactly one
// DELETE is allowed per object.
TEST_P(KubeClientDeleteTest, sendsTheDeletion) {
    const auto& c = GetParam();
    seedConfigMap("web");
    auto responses =
        client(c.settings)->deleteResources(configMap("web", c.metadata), "json", c.grace).get(10s);
    ASSERT_EQ(responses.size(), 1u);
    auto deletions = entries("DELETE");
    ASSERT_EQ(deletions.size(), 1u);
    EXPECT_EQ(deletions[0].path, kWeb);
    EXPECT_EQ(deletions[0].query, "") << "the grace period travels in the body only";
    EXPECT_EQ(deletions[0].body, c.body);
    EXPECT_EQ(deletions[0].header("Content-Type"), "application/json");
}

// The propagation policy is Foreground unless something else is given, by the
// kelpforge.delete.propagationPolicy member of the descriptor's metadata or by the
// defaultPropagationPolicy setting.
INSTANTIATE_TEST_SUITE_P(
    Cases, KubeClientDeleteTest,
    ::testing::Values(
        DeleteCase{
            "noGracePeriod",
            {},
            "",
            -1,
            R"({"kind":"DeleteOptions","apiVersion":"v1","propagationPolicy":"Foreground"})"},
        DeleteCase{
            "zeroGracePeriod",
            {},
            "",
            0,
            R"({"kind":"DeleteOptions","apiVersion":"v1","gracePeriodSeconds":0,"propagationPolicy":"Foreground"})"},
        DeleteCase{
            "policyFromTheMetadata",
            {},
            R"(,"kelpforge.delete.propagationPolicy":"Orphan")",
            30,
            R"({"kind":"DeleteOptions","apiVersion":"v1","gracePeriodSeconds":30,"propagationPolicy":"Orphan"})"},
        DeleteCase{
            "policyFromTheSetting",
            {{"kelpforge.kube.defaultPropagationPolicy", "Background"}},
            "",
            -1,
            R"({"kind":"DeleteOptions","apiVersion":"v1","propagationPolicy":"Background"})"}),
    [](const auto& info) { return info.param.name; });

// Checks the effect in the store and not the text sent. The termination setting keeps the deleted
// object around, so that its deletionGracePeriodSeconds can still be read afterwards.
TEST_F(KubeClientApplyTest, theGracePeriodOfTheDeletionReachesTheServer) {
    seedConfigMap("web");
    server_.store().setTermination("configmaps", {1000, 0ms});
    client()->deleteResources(configMap(), "json", 7).get(10s);
    auto terminating = server_.store().find("v1", "ConfigMap", "default", "web");
    ASSERT_TRUE(terminating);
    EXPECT_EQ((*terminating)["metadata"]["deletionGracePeriodSeconds"], 7);
}

// Nothing is seeded, so after the single scripted 422 the second deletion gets a plain 404. Both
// complete with a response and no exception, but only the 422 is logged as a warning: the count
// stays at 1 after the 404.
TEST_F(KubeClientApplyTest, deletionAnswersOfAnyStatusComplete) {
    server_.script("DELETE", kWeb, {Answer::text(422, "bad")});
    auto kube = client();
    EXPECT_EQ(kube->deleteResources(configMap(), "json", -1).get(10s)[0]->statusCode(), 422);
    auto warnings = messages(logging::Level::WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Invalid deletion on " + url(kWeb) + ":\nbad");
    EXPECT_EQ(kube->deleteResources(configMap(), "json", -1).get(10s)[0]->statusCode(), 404);
    EXPECT_EQ(messages(logging::Level::WARNING).size(), 1u);
}

struct ExistsCase {
    std::string name;
    std::vector<int> statuses; // one object per status
    // Only a 404 makes this false. A refused read, 403, does not prove absence and counts as
    // existing.
    bool exists;
};

class KubeClientExistsTest : public KubeClientApplyTest,
                             public ::testing::WithParamInterface<ExistsCase> {};

// Checks that one missing object decides the result wherever it stands in the text and whenever
// its answer arrives. With two objects, o0 answers after 40ms and o1 after 20ms, so {404, 200}
// delivers the 404 last and {200, 404} delivers it first.
TEST_P(KubeClientExistsTest, isFalseWhenAnyObjectIsMissing) {
    const auto& c = GetParam();
    std::string text = "[";
    for (size_t i = 0; i < c.statuses.size(); ++i) {
        std::string name = "o" + std::to_string(i);
        // Later objects answer first, so the order of answers is not the text order.
        server_.script("GET", kConfigMaps + "/" + name,
                       {Answer{c.statuses[i],
                               {},
                               "{}",
                               "application/json",
                               std::chrono::milliseconds(20 * (c.statuses.size() - i))}});
        text += (i ? "," : "") + configMap(name);
    }
    text += "]";
    // A case with one status passes a bare object instead of an array, so both forms of input are
    // covered.
    EXPECT_EQ(client()->exists(c.statuses.size() == 1 ? configMap("o0") : text, "json").get(10s),
              c.exists);
}

INSTANTIATE_TEST_SUITE_P(Cases, KubeClientExistsTest,
                         ::testing::Values(ExistsCase{"present", {200}, true},
                                           ExistsCase{"missing", {404}, false},
                                           ExistsCase{"refused", {403}, true},
                                           ExistsCase{"missingAnsweredLast", {404, 200}, false},
                                           ExistsCase{"missingAnsweredFirst", {200, 404}, false},
                                           ExistsCase{"presentAndRefused", {200, 403}, true}),
                         [](const auto& info) { return info.param.name; });

// The answer for a is held back by 100ms while b, which does not exist, is answered at once, so
// results collected in order of arrival would come out swapped. A 404 is an ordinary response here
// and does not make the future fail, for several objects or for one.
TEST_F(KubeClientApplyTest, readsComeBackInTextOrder) {
    seedConfigMap("a");
    server_.script("GET", kConfigMaps + "/a",
                   {Answer{200, {}, R"({"n":"a"})", "application/json", 100ms}});
    auto kube = client();
    auto responses =
        kube->getResources("[" + configMap("a") + "," + configMap("b") + "]", "json").get(10s);
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0].body()["n"], "a");
    EXPECT_EQ(responses[1].statusCode(), 404);
    EXPECT_EQ(kube->getResource(Json::parse(configMap("b"))).get(10s)->statusCode(), 404);
}

TEST_F(KubeClientApplyTest, findsSecretsAndAccountsOrSaysWhy) {
    server_.seed(Json::parse(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s",
        "namespace":"default"},"data":{"k":"dg=="}})"));
    auto kube = client();
    // The value comes back just as it is stored, still encoded.
    EXPECT_EQ(kube->findSecret("default", "s").get(10s)["data"]["k"], "dg==");
    // The answer is quoted as the request log shows it: a body it cannot read is hidden whole,
    // a Secret echoed back has its values hidden.
    server_.script("GET", "/api/v1/namespaces/default/secrets/gone",
                   {Answer::text(404, "  not here\n"),
                    Answer::text(400, R"({"kind":"Secret","data":{"k":"c2VjcmV0"}})")});
    // The two scripted answers are used up in turn, one per round: first the unreadable text,
    // hidden whole, then the Secret, of which only the value is hidden.
    for (const char* shown : {"***", R"({"kind":"Secret","data":{"k":"***"}})"}) {
        try {
            kube->findSecret("default", "gone").get(10s);
            FAIL();
        } catch (const util::InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Can't read secret 'default'/'gone': ") + shown);
        }
    }
    server_.script("GET", "/api/v1/namespaces/default/serviceaccounts/x",
                   {Answer::text(403, "no")});
    try {
        kube->findServiceAccount("default", "x").get(10s);
        FAIL();
    } catch (const util::InvalidArgumentError& e) {
        // For an account the body is quoted in plain form, unlike the unreadable body of a Secret
        // above.
        EXPECT_EQ(std::string(e.what()), "Can't read account 'default'/'x': no");
    }
    server_.clearJournal();
    // A name that would lead to a different path is rejected before anything is sent. The check
    // uses the size of the whole journal, so it rules out discovery requests as well.
    EXPECT_THROW(kube->findSecret("default", "../configmaps/x").get(10s),
                 util::InvalidArgumentError);
    EXPECT_EQ(server_.journalSize(), 0u);
}

} // namespace
} // namespace kelpforge::core::kube
