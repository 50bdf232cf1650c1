// Discovery, authentication and the controls tests use: journal, scripted answers, latency.
#include "Patches.hpp"
#include "Support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace kelpforge::testsupport::apiserver::testing {
namespace {

using namespace std::chrono_literals;

// Gives null when no entry has the name. Indexing that null yields null again, so a missing
// resource shows up as a failed comparison in the caller. The list itself must have "resources",
// since a const Json cannot add a missing member.
Json resourceNamed(const Json& list, const std::string& name) {
    for (const auto& item : list["resources"]) {
        if (item["name"] == name) {
            return item;
        }
    }
    return nullptr;
}

TEST(ApiServerDiscovery, DescribesTheBuiltInGroupsAsARealServer) {
    ApiServer server;
    Client client(server);
    // kubectl asks for the aggregated form first; an older server answers the plain one.
    Client aggregated(server, {{"Accept", "application/json;g=apidiscovery.k8s.io;v=v2;as="
                                          "APIGroupDiscoveryList,application/json"}});
    Reply groups = aggregated.send("GET", "/apis");
    ASSERT_EQ(groups.status, 200);
    // The plain type shows that the server passed over the aggregated form, though the client
    // listed it first.
    EXPECT_EQ(groups.headers.find("Content-Type")->second, "application/json");
    EXPECT_EQ(groups.json()["kind"], "APIGroupList");
    std::vector<std::string> names;
    Json groupList = groups.json();
    for (const auto& group : groupList["groups"]) {
        names.push_back(group["name"]);
    }
    // Compares order as well as content, so an added or moved built-in group fails here.
    EXPECT_EQ(names, (std::vector<std::string>{"apps", "autoscaling", "batch", "networking.k8s.io",
                                               "policy", "rbac.authorization.k8s.io",
                                               "apiextensions.k8s.io"}));
    EXPECT_EQ(aggregated.send("GET", "/api").json()["versions"], Json::array({"v1"}));

    Json apps = client.send("GET", "/apis/apps/v1").json();
    EXPECT_EQ(apps["kind"], "APIResourceList");
    EXPECT_EQ(apps["groupVersion"], "apps/v1");
    Json deployments = resourceNamed(apps, "deployments");
    EXPECT_EQ(deployments["kind"], "Deployment");
    EXPECT_EQ(deployments["singularName"], "deployment");
    EXPECT_EQ(deployments["namespaced"], true);
    EXPECT_EQ(deployments["verbs"], Json::parse(R"(["create","delete","deletecollection","get",
                                                 "list","patch","update","watch"])"));
    // A subresource entry carries its own group and version where its kind comes from elsewhere:
    // Scale belongs to autoscaling/v1, although it is listed under apps/v1.
    Json scale = resourceNamed(apps, "deployments/scale");
    EXPECT_EQ(scale["group"], "autoscaling");
    EXPECT_EQ(scale["version"], "v1");
    EXPECT_EQ(scale["kind"], "Scale");
    Json core = client.send("GET", "/api/v1").json();
    EXPECT_EQ(resourceNamed(core, "nodes")["namespaced"], false);
    EXPECT_EQ(resourceNamed(core, "persistentvolumeclaims")["kind"], "PersistentVolumeClaim");
    EXPECT_EQ(resourceNamed(client.send("GET", "/apis/rbac.authorization.k8s.io/v1").json(),
                            "clusterroles")["namespaced"],
              false);

    // Neither OpenAPI documents nor a group that nobody defined are served.
    for (const char* path : {"/openapi/v2", "/openapi/v3", "/apis/example.com/v1"}) {
        EXPECT_EQ(client.send("GET", path).status, 404) << path;
    }
    // The misspelt resource gets the general message, not one that names a missing object.
    Reply unknown = client.send("GET", "/api/v1/namespaces/default/ingresss");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.json()["message"], "the server could not find the requested resource");
}

TEST(ApiServerDiscovery, ServesACustomResourceOnceItsDefinitionIsCreatedAndNotAfterDeletion) {
    ApiServer server;
    Client client(server);
    // Cluster scope and the status subresource are both checked below: the first through
    // "namespaced", the second through discovery and through the status dropped on creation.
    const std::string definition = R"({
      "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
      "metadata": {"name": "gadgets.example.com"},
      "spec": {"group": "example.com", "scope": "Cluster",
        "names": {"plural": "gadgets", "singular": "gadget", "kind": "Gadget", "shortNames": ["gd"]},
        "versions": [{"name": "v1", "served": true, "storage": true,
                      "subresources": {"status": {}},
                      "schema": {"openAPIV3Schema": {"type": "object"}}}]}})";
    // Shows that the group is absent at first, so its later presence comes from the definition.
    EXPECT_EQ(client.send("GET", "/apis/example.com/v1").status, 404);
    Reply created =
        client.send("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", definition);
    ASSERT_EQ(created.status, 201) << created.body;
    // Looks at the second condition by position, so the order of the conditions matters here.
    EXPECT_EQ(created.json()["status"]["conditions"][1]["type"], "Established");

    Json list = client.send("GET", "/apis/example.com/v1").json();
    Json gadgets = resourceNamed(list, "gadgets");
    EXPECT_EQ(gadgets["kind"], "Gadget");
    EXPECT_EQ(gadgets["namespaced"], false);
    EXPECT_EQ(gadgets["shortNames"], Json::array({"gd"}));
    EXPECT_FALSE(resourceNamed(list, "gadgets/status").is_null());
    // Custom groups come after the built-in ones.
    EXPECT_EQ(client.send("GET", "/apis").json()["groups"].back()["name"], "example.com");
    // Sends a status along on purpose. As the definition declares the status subresource, a plain
    // create must ignore that member.
    Reply gadget = client.send("POST", "/apis/example.com/v1/gadgets",
                               R"({"apiVersion":"example.com/v1","kind":"Gadget",
                                   "metadata":{"name":"g"},"status":{"ready":true}})");
    ASSERT_EQ(gadget.status, 201) << gadget.body;
    EXPECT_FALSE(gadget.json().contains("status"));

    ASSERT_EQ(
        client
            .send("DELETE",
                  "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/gadgets.example.com")
            .status,
        200);
    EXPECT_EQ(client.send("GET", "/apis/example.com/v1").status, 404);
    // Deleting the definition also removes its objects. The store is asked directly because the
    // HTTP path is gone with the definition and would give 404 either way. The empty namespace
    // stands for a cluster-scoped object.
    EXPECT_FALSE(server.store().find("example.com/v1", "Gadget", "", "g"));
}

// A definition has to be called plural.group, which would be "things.example.com" here; "wrong"
// must be refused as invalid content, with 422.
TEST(ApiServerDiscovery, RefusesADefinitionNamedOtherwiseThanItsResource) {
    ApiServer server;
    Reply reply = Client(server).send(
        "POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions",
        R"({"metadata":{"name":"wrong"},"spec":{"group":"example.com","scope":"Namespaced",
            "names":{"plural":"things","kind":"Thing"},"versions":[{"name":"v1","served":true}]}})");
    EXPECT_EQ(reply.status, 422);
    EXPECT_EQ(reply.json()["reason"], "Invalid");
}

// Authentication: which credentials a server configured so lets in.
struct AuthCase {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    std::string name;
    bool token;         // the server wants the token "t0ken"
    bool certificates;  // the server accepts certificates of its client authority
    std::string bearer; // sent as "Authorization: Bearer …" when not empty
    std::string client; // "", "good" (its authority) or "stranger" (another authority)
    // The HTTP status expected for a request with these credentials.
    int status;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const AuthCase& c, std::ostream* out) {
    *out << c.name;
}

// Keys and certificates are made once and shared by all cases, while each case starts a server of
// its own. The shared members are static because the suite's hooks are, and null until
// SetUpTestSuite has run.
class ApiServerAuthentication : public ::testing::TestWithParam<AuthCase> {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempFolder();
        // Three separate authorities: one the server trusts for clients, one it does not know, and
        // one that signs the server's own certificate. The Pki objects end with this function;
        // what stays is the issued identities, the authorities' paths and the folder given to
        // them.
        Pki clients(folder_->path(), "clients");
        Pki others(folder_->path(), "others");
        Pki servers(folder_->path(), "servers");
        server_ = new Pki::Issued(servers.issue("server", false));
        good_ = new Pki::Issued(clients.issue("good", true));
        stranger_ = new Pki::Issued(others.issue("stranger", true));
        serverCa_ = servers.ca();
        clientCa_ = clients.ca();
    }
    static void TearDownTestSuite() {
        delete server_;
        delete good_;
        delete stranger_;
        // The folder goes last, after every case has used the files in it.
        delete folder_;
    }
    static inline TempFolder* folder_ = nullptr;
    static inline Pki::Issued* server_ = nullptr;
    static inline Pki::Issued* good_ = nullptr;
    static inline Pki::Issued* stranger_ = nullptr;
    static inline std::filesystem::path serverCa_;
    static inline std::filesystem::path clientCa_;
};

// Builds a server from the case's two flags, connects with the case's credentials and compares the
// status of one GET.
TEST_P(ApiServerAuthentication, LetsInOnlyTheConfiguredCredentials) {
    const AuthCase& c = GetParam();
    ApiServer::Options options;
    // Every case runs over TLS, those with only a token too, so the cases differ in credentials
    // alone.
    options.tls = ApiServer::Tls{server_->certificate, server_->key, std::nullopt};
    if (c.certificates) {
        options.tls->clientCa = clientCa_;
    }
    if (c.token) {
        options.token = "t0ken";
    }
    ApiServer server(options);
    std::unique_ptr<httplib::SSLClient> client;
    // Without an identity the client presents no certificate, and the handshake must still
    // succeed.
    if (c.client.empty()) {
        client = std::make_unique<httplib::SSLClient>("127.0.0.1", server.port());
    } else {
        const Pki::Issued& identity = c.client == "good" ? *good_ : *stranger_;
        client = std::make_unique<httplib::SSLClient>(
            "127.0.0.1", server.port(), identity.certificate.string(), identity.key.string());
    }
    // The client verifies the server as well, against the servers' authority and not the one for
    // client certificates.
    client->set_ca_cert_path(serverCa_.string().c_str());
    client->enable_server_certificate_verification(true);
    httplib::Headers headers;
    if (!c.bearer.empty()) {
        headers.emplace("Authorization", "Bearer " + c.bearer);
    }
    auto result = client->Get("/api/v1/namespaces/default", headers);
    // An answer is required even for a refused client: a stranger's certificate must lead to an
    // HTTP 401, not to a broken handshake.
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, c.status) << result->body;
    if (c.status == 401) {
        // Compares the whole body, so an extra or missing member of the Status fails too.
        EXPECT_EQ(Json::parse(result->body),
                  Json::parse(R"({"kind":"Status","apiVersion":"v1","metadata":{},
                      "status":"Failure","message":"Unauthorized","reason":"Unauthorized",
                      "code":401})"));
    }
}

// With nothing configured anyone gets in; with one kind configured, a missing or wrong credential
// of that kind gives 401. Where both are accepted, either one is enough by itself. The wrong token
// "t0kem" differs from "t0ken" in its last letter only, so a comparison of length or prefix would
// not pass.
INSTANTIATE_TEST_SUITE_P(
    Credentials, ApiServerAuthentication,
    ::testing::Values(AuthCase{"NoneConfiguredLetsAnyoneIn", false, false, "", "", 200},
                      AuthCase{"RightToken", true, false, "t0ken", "", 200},
                      AuthCase{"WrongToken", true, false, "t0kem", "", 401},
                      AuthCase{"MissingToken", true, false, "", "", 401},
                      AuthCase{"CertificateOfTheAuthority", false, true, "", "good", 200},
                      AuthCase{"CertificateOfAnotherAuthority", false, true, "", "stranger", 401},
                      AuthCase{"NoCertificate", false, true, "", "", 401},
                      AuthCase{"TokenWhereBothAreAccepted", true, true, "t0ken", "", 200},
                      AuthCase{"CertificateWhereBothAreAccepted", true, true, "", "good", 200}),
    [](const auto& info) { return info.param.name; });

TEST(ApiServerJournal, KeepsRawPathsQueriesHeadersBodiesInOrder) {
    ApiServer server;
    Client client(server, {{"X-Trace", "one"}});
    // Mixes escapes, a plus sign and bare parentheses, which decoding and encoding again would be
    // likely to change; the journal has to return the very same text.
    const std::string query = "fieldManager=kubectl-client-side-apply&dryRun=All&"
                              "fieldValidation=Strict&labelSelector=app%3Dweb%2Ctier+in+(a)";
    // The reply is not looked at, as its status is read from the journal below.
    client.send("POST", "/api/v1/namespaces/default/configmaps?" + query,
                R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c"}})");
    // %6D is an escaped "m", so the path means configmaps while the journal must keep the escape.
    client.send("GET", "/api/v1/namespaces/default/config%6Daps/c");
    auto journal = server.journal();
    ASSERT_EQ(journal.size(), 2u);
    // Numbering starts at 1, not at 0.
    EXPECT_EQ(journal[0].order, 1u);
    EXPECT_EQ(journal[0].method, "POST");
    EXPECT_EQ(journal[0].path, "/api/v1/namespaces/default/configmaps");
    EXPECT_EQ(journal[0].query, query);
    // Asked for in lower case although sent as "X-Trace": header names are found regardless of
    // case.
    EXPECT_EQ(journal[0].header("x-trace"), "one");
    EXPECT_EQ(journal[0].header("content-type"), "application/json");
    EXPECT_EQ(journal[0].body, R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c"}})");
    EXPECT_EQ(journal[0].status, 201);
    // The count includes the request itself, so a lone request shows 1.
    EXPECT_EQ(journal[0].inFlight, 1);
    EXPECT_EQ(journal[1].order, 2u);
    EXPECT_EQ(journal[1].path, "/api/v1/namespaces/default/config%6Daps/c");
    EXPECT_EQ(journal[1].query, "");
    EXPECT_EQ(journal[1].status, 404); // the dry run stored nothing
    server.clearJournal();
    EXPECT_EQ(server.journalSize(), 0u);
}

// Scripts a run of answers for a path where nothing is stored, so that a 404 always means the
// script is used up or does not match, and the store has answered.
TEST(ApiServerScripts, AnswerInOrderBeforeTheStoreThenLeaveItToTheStore) {
    ApiServer server;
    const std::string path = "/api/v1/namespaces/default/configmaps/c";
    Answer unavailable = statusAnswer(503, "ServiceUnavailable", "try later");
    Answer dropped;
    // Makes the server close the connection in place of answering; the test client reports that as
    // status 0.
    dropped.drop = true;
    Answer slow = Answer::json(200, Json{{"scripted", true}});
    slow.delay = 200ms;
    slow.headers.emplace_back("Retry-After", "1");
    server.script("GET", path, {unavailable, dropped, slow});
    // The query belongs to the key: the same DELETE without it is not scripted, as checked below.
    server.script("DELETE", path + "?gracePeriodSeconds=0", {Answer::text(500, "broken")});

    Client client(server);
    EXPECT_EQ(client.send("GET", path).status, 503);
    EXPECT_EQ(client.send("GET", path).status, 0) << "a dropped connection gives no answer";
    // Timed from the client's side, so the measured span includes the scripted delay of 200 ms.
    auto start = std::chrono::steady_clock::now();
    Reply third = client.send("GET", path);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(third.status, 200);
    EXPECT_EQ(third.json()["scripted"], true);
    EXPECT_EQ(third.headers.find("Retry-After")->second, "1");
    EXPECT_EQ(client.send("GET", path).status, 404) << "scripts used up: the store answers";
    EXPECT_EQ(client.send("DELETE", path + "?gracePeriodSeconds=0").status, 500);
    EXPECT_EQ(client.send("DELETE", path).status, 404) << "another query: not scripted";

    auto journal = server.journal();
    // Four GETs and two DELETEs. The dropped request is journaled like the others, with status 0,
    // and the exact count also shows that the client did not send it again.
    ASSERT_EQ(journal.size(), 6u);
    EXPECT_TRUE(journal[1].dropped);
    EXPECT_EQ(journal[1].status, 0);

    // With the last argument true the answer is not used up: one scripted 503 serves both
    // requests, until clearScripts hands the path back to the store.
    server.script("GET", path, {unavailable}, true);
    EXPECT_EQ(client.send("GET", path).status, 503);
    EXPECT_EQ(client.send("GET", path).status, 503);
    server.clearScripts();
    EXPECT_EQ(client.send("GET", path).status, 404);
}

// Only the lower bound is checked, since a busy machine may take longer than the configured 100
// ms.
TEST(ApiServerScripts, LatencyDelaysEveryAnswer) {
    ApiServer::Options options;
    options.latency = 100ms;
    ApiServer server(options);
    Client client(server);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.send("GET", "/api/v1").status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    server.setLatency(0ms);
}

// Strategic merge patches as kubectl sends them.
struct MergeCase {
    // Serves as the test's name, with the same limits as in AuthCase.
    std::string name;
    std::string original;
    std::string patch;
    std::string expected;
};

void PrintTo(const MergeCase& c, std::ostream* out) {
    *out << c.name;
}

class ApiServerStrategicMerge : public ::testing::TestWithParam<MergeCase> {};

// Calls strategicMerge directly, without server or store. Both sides are parsed, so spacing in the
// JSON texts does not count.
TEST_P(ApiServerStrategicMerge, MergesAsTheServerDoes) {
    const MergeCase& c = GetParam();
    EXPECT_EQ(strategicMerge(Json::parse(c.original), Json::parse(c.patch)),
              Json::parse(c.expected));
}

// Lists of objects merge by a key that depends on the list: containers and env by name, container
// ports by containerPort. So a patch for port 80 adds "name" to the stored entry and keeps its
// protocol, while port 90 matches nothing and is appended. Lists of scalars are replaced whole:
// args ["x","y"] becomes ["z"]. Directives steer the merge and never appear in the result: with
// env A, B and the order B, A, the patch first gives B its value, and the outcome is B, then A.
INSTANTIATE_TEST_SUITE_P(
    Patches, ApiServerStrategicMerge,
    ::testing::Values(
        MergeCase{
            "ContainersMergeByName",
            R"({"containers":[{"name":"a","image":"1","tty":true},{"name":"b","image":"1"}]})",
            R"({"containers":[{"name":"b","image":"2"}]})",
            R"({"containers":[{"name":"a","image":"1","tty":true},{"name":"b","image":"2"}]})"},
        MergeCase{"NewListMembersAreAppended", R"({"env":[{"name":"A","value":"1"}]})",
                  R"({"env":[{"name":"B","value":"2"}]})",
                  R"({"env":[{"name":"A","value":"1"},{"name":"B","value":"2"}]})"},
        MergeCase{
            "ContainerPortsMergeByContainerPort",
            R"({"ports":[{"containerPort":80,"protocol":"TCP"}]})",
            R"({"ports":[{"containerPort":80,"name":"http"},{"containerPort":90}]})",
            R"({"ports":[{"containerPort":80,"protocol":"TCP","name":"http"},{"containerPort":90}]})"},
        MergeCase{"DeleteDirectiveRemovesAMember",
                  R"({"env":[{"name":"A","value":"1"},{"name":"B","value":"2"}]})",
                  R"({"env":[{"$patch":"delete","name":"A"}]})",
                  R"({"env":[{"name":"B","value":"2"}]})"},
        MergeCase{
            "SetElementOrderReorders", R"({"env":[{"name":"A"},{"name":"B"}]})",
            R"({"$setElementOrder/env":[{"name":"B"},{"name":"A"}],"env":[{"name":"B","value":"2"}]})",
            R"({"env":[{"name":"B","value":"2"},{"name":"A"}]})"},
        MergeCase{"NullRemovesAndScalarsListsOfScalarsReplace",
                  R"({"a":1,"b":{"c":1,"d":2},"args":["x","y"]})",
                  R"({"a":null,"b":{"d":null,"e":3},"args":["z"]})",
                  R"({"b":{"c":1,"e":3},"args":["z"]})"},
        MergeCase{"ReplaceDirectiveReplacesAMap", R"({"b":{"c":1,"d":2}})",
                  R"({"b":{"$patch":"replace","e":3}})", R"({"b":{"e":3}})"},
        MergeCase{"RetainKeysDropsTheOthers",
                  R"({"strategy":{"type":"RollingUpdate","rollingUpdate":{"maxSurge":1}}})",
                  R"({"strategy":{"$retainKeys":["type"],"type":"Recreate"}})",
                  R"({"strategy":{"type":"Recreate"}})"},
        MergeCase{"DeleteFromPrimitiveList", R"({"finalizers":["a","b","c"]})",
                  R"({"$deleteFromPrimitiveList/finalizers":["b"]})",
                  R"({"finalizers":["a","c"]})"}),
    [](const auto& info) { return info.param.name; });

// The program: prints its URL, serves, journals as JSON lines, stops when stdin closes.
TEST(ApiServerProgram, ServesUntilItsInputClosesAndJournalsAsJsonLines) {
    TempFolder folder;
    auto journalFile = folder.path() / "journal.jsonl";
    // Ends in a line break, as token files often do; the program must cut it off for the header
    // below to match.
    auto token = folder.write("token", "program-token\n");
    // The child reads its standard input from one pipe and writes its standard output to the
    // other.
    int input[2], output[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(output), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must close its copy of input[1]: while it held a write end of its own standard
    // input, it would never see the end. _exit leaves at once if execl fails, without running the
    // test program's exit handlers in the child.
    if (child == 0) {
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(output[1], STDOUT_FILENO);
        ::close(input[1]);
        ::close(output[0]);
        ::execl(KELPFORGE_APISERVER_BINARY, KELPFORGE_APISERVER_BINARY, "--port", "0",
                "--token-file", token.c_str(), "--journal", journalFile.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    std::string line;
    char c = 0;
    // Blocks until the program has printed its URL, which also means it is ready. If the child
    // dies first, the read returns 0, because the parent has closed its own write end, and the
    // check of the line fails instead of hanging.
    while (::read(output[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    ::close(output[0]);
    // rfind from position 0 matches only at the start, so this tests the prefix; the port after it
    // is chosen by the system.
    ASSERT_EQ(line.rfind("http://127.0.0.1:", 0), 0u) << line;

    httplib::Client client(line);
    // Sent without a token, to show that the token file took effect; it becomes the first journal
    // entry.
    auto refused = client.Get("/api/v1");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    auto served = client.Get("/api/v1/namespaces?limit=5&labelSelector=a%3Db",
                             {{"Authorization", "Bearer program-token"}});
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(Json::parse(served->body)["kind"], "NamespaceList");

    ::close(input[1]);
    int status = 0;
    // Closing input[1] ended the child's standard input, which its watcher turns into a SIGTERM
    // for itself. Waiting for the exit before opening the journal ensures that the file is
    // complete.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::ifstream journal(journalFile);
    std::vector<Json> entries;
    // Parses line by line, so an entry spread over several lines would throw here.
    for (std::string entry; std::getline(journal, entry);) {
        entries.push_back(Json::parse(entry));
    }
    // Refused requests are journaled as well as served ones, in the order they were sent.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["status"], 401);
    EXPECT_EQ(entries[1]["path"], "/api/v1/namespaces");
    EXPECT_EQ(entries[1]["query"], "limit=5&labelSelector=a%3Db");
    EXPECT_EQ(entries[1]["status"], 200);
}

// The child keeps the standard input of the test run, which may already be at its end;
// --until-signal makes sure that only the signal can stop it.
TEST(ApiServerProgram, StopsOnSigterm) {
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::close(output[0]);
        ::execl(KELPFORGE_APISERVER_BINARY, KELPFORGE_APISERVER_BINARY, "--until-signal", nullptr);
        ::_exit(127);
    }
    ::close(output[1]);
    char c = 0;
    // Waits for the URL line because the program blocks SIGTERM before printing it. A signal sent
    // earlier could hit the default action and kill the child.
    while (::read(output[0], &c, 1) == 1 && c != '\n') {
    }
    ::close(output[0]);
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WIFEXITED is false for a process killed by a signal, so this demands an orderly return from
    // main with status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
} // namespace kelpforge::testsupport::apiserver::testing
