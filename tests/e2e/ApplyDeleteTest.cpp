// `apply` and `delete` run as a user runs them, against the API server stand-in; what reached
// the cluster is read back from the stand-in's journal.
#include "ApiServer.hpp"
#include "support/ProgramRunner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelpforge::e2e {
namespace {

using testsupport::apiserver::ApiServer;
using testsupport::apiserver::JournalEntry;
using testsupport::apiserver::Json;

// A Namespace is cluster-scoped, so it carries no metadata.namespace of its own. Its name, acme,
// is the one kConfig and kDeployment are created in, and it is part of the three object paths
// further down; rename it in all of them together.
const char kNamespace[] = "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: acme\n";
// {{greeting}} has no default, so an alveolus using this text has to supply the placeholder, while
// {{size:-small}} falls back to what follows ":-". With greeting set to hello the stored data is
// greeting=hello and size=small. The quotes keep both values strings in YAML after the
// replacement.
const char kConfig[] = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: app-config\n"
                       "  namespace: acme\ndata:\n  greeting: \"{{greeting}}\"\n"
                       "  size: \"{{size:-small}}\"\n";
// The selector repeats the labels of the pod template, as the API requires of a Deployment. No
// status is given here, so the Available condition that kStackManifest awaits has to come from the
// server.
const char kDeployment[] = R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: app
  namespace: acme
spec:
  replicas: 2
  selector:
    matchLabels: {app: app}
  template:
    metadata:
      labels: {app: app}
    spec:
      containers: [{name: app, image: busybox}]
)";

// The root com.acme:stack:1.2.0 (config, deployment awaiting Available) depends on base (the
// namespace, awaited before anything is created in it).
const char kStackManifest[] = R"({"alveoli": [
  {"name": "com.acme:stack:1.2.0",
   "dependencies": [{"name": "base"}],
   "placeholders": {"greeting": "hello"},
   "descriptors": [
     {"name": "config.yaml", "interpolate": true},
     {"name": "deployment.yaml",
      "awaitConditions": [{"conditions": [
        {"type": "STATUS_CONDITION", "conditionType": "Available", "value": "True"}]}]}]},
  {"name": "base", "descriptors": [{"name": "namespace.yaml", "await": true}]}
]})";

// googletest builds a new fixture for every test, so the store, journal and scripted answers start
// afresh each time. Within one test the runs share the server, which is how a delete finds what an
// earlier apply created.
class ApplyDeleteTest : public testing::Test {
protected:
    // Writes a bundle folder in the home folder and gives its name.
    std::string bundle(const std::string& name, const std::string& manifest,
                       const std::vector<std::pair<std::string, std::string>>& descriptors) {
        // The manifest lies at <name>/kelpforge/manifest.json and the descriptors beside it in
        // kubernetes/, so the keys of `descriptors` must be the file names the manifest lists. For
        // "stack" and "config.yaml" that gives stack/kelpforge/kubernetes/config.yaml.
        runner_.write(name + "/kelpforge/manifest.json", manifest);
        for (const auto& [file, text] : descriptors) {
            runner_.write(name + "/kelpforge/kubernetes/" + file, text);
        }
        return name;
    }
    std::string stack() {
        // The three file names have to match the descriptor names in kStackManifest, those of the
        // dependency base included, since both alveoli live in this one bundle.
        return bundle("stack", kStackManifest,
                      {{"namespace.yaml", kNamespace},
                       {"config.yaml", kConfig},
                       {"deployment.yaml", kDeployment}});
    }
    support::ProgramRun run(const std::string& arguments) {
        // Taken before the program starts: if an earlier run left 12 entries, this run's begin at
        // index 12. Taken any later, the first requests of the run would be missing from
        // journal().
        journalStart_ = api_.journalSize();
        // The explicit address keeps the program away from any kubeconfig of the machine, and the
        // short retry interval keeps the awaits from slowing the tests.
        return runner_.run(arguments + " --kubeconfig explicit --kelpforge.kube.api " +
                           api_.baseUrl() + " -Dkelpforge.awaiter.retryInterval=50");
    }
    // The requests of the last run.
    std::vector<JournalEntry> journal() const {
        // One local copy is held so that both iterators belong to the same vector; the cast gives
        // the signed offset that iterators take.
        auto all = api_.journal();
        return {all.begin() + static_cast<std::ptrdiff_t>(journalStart_), all.end()};
    }
    // Gives the paths in journal order and without their query, so a test can compare the result
    // with an exact list to check the order of the requests as well as their number.
    std::vector<std::string> requests(const std::string& method) const {
        std::vector<std::string> out;
        for (const auto& entry : journal()) {
            if (entry.method == method) {
                out.push_back(entry.path);
            }
        }
        return out;
    }
    bool stored(const std::string& apiVersion, const std::string& kind, const std::string& ns,
                const std::string& name) {
        // Asks the store directly instead of running the program. A cluster-scoped object is
        // looked up with an empty namespace, as in stored("v1", "Namespace", "", "acme").
        return api_.store().find(apiVersion, kind, ns, name).has_value();
    }

    ApiServer api_;
    // Moved by every run(), so whatever a test needs of one run's journal must be read before the
    // next run.
    size_t journalStart_ = 0;
    // The home folder is named after the running test. current_test_info() is set here because
    // googletest constructs the fixture as part of running the test.
    support::ProgramRunner runner_{testing::UnitTest::GetInstance()->current_test_info()->name()};
};

// These are the paths of single objects, as GET and DELETE use them. A creation is posted to the
// collection instead, which is the same path without its last segment.
const std::string kNamespacePath = "/api/v1/namespaces/acme";
const std::string kConfigPath = "/api/v1/namespaces/acme/configmaps/app-config";
const std::string kDeploymentPath = "/apis/apps/v1/namespaces/acme/deployments/app";

// Gives the index of the first match, or journal.size() when there is none. A missing request
// therefore ranks after every entry, and "less than size()" serves as the test that it was made.
size_t position(const std::vector<JournalEntry>& journal, const std::string& method,
                const std::string& path) {
    auto it = std::find_if(journal.begin(), journal.end(), [&](const JournalEntry& e) {
        return e.method == method && e.path == path;
    });
    return static_cast<size_t>(it - journal.begin());
}

// Three runs share one server: the first creates, the second finds the objects in place, the third
// deletes them. Every run is checked before the next, as journal() shows only the latest.
TEST_F(ApplyDeleteTest, AppliesAgainThenDeletesInReverseOrder) {
    std::string from = stack();
    auto applied = run("apply --from " + from + " --alveolus com.acme:stack:1.2.0");
    ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
    EXPECT_NE(applied.out.find("Deploying 'com.acme:stack:1.2.0'"), std::string::npos);
    EXPECT_NE(applied.out.find("Deploying 'base'"), std::string::npos);

    // The indices compared below all refer to this one copy of the run's journal.
    auto entries = journal();
    auto creations = requests("POST");
    // The namespace first (awaited); the two objects of the next group go at once.
    ASSERT_EQ(creations.size(), 3U);
    // The first place is fixed because the namespace is awaited, while the two requests after it
    // may arrive in either order. Sorting only the tail makes them comparable without hiding a
    // namespace created late.
    EXPECT_EQ(creations[0], "/api/v1/namespaces");
    // '/' sorts before 's', so the path under /api/v1 comes ahead of the one under /apis.
    std::sort(creations.begin() + 1, creations.end());
    EXPECT_EQ(creations[1], "/api/v1/namespaces/acme/configmaps");
    EXPECT_EQ(creations[2], "/apis/apps/v1/namespaces/acme/deployments");
    // The namespace was awaited (read back) before anything was created in it.
    size_t namespaceRead = 0;
    // The search starts at the creation, so a lookup made before it does not count as the await.
    for (size_t i = position(entries, "POST", "/api/v1/namespaces"); i < entries.size(); ++i) {
        if (entries[i].method == "GET" && entries[i].path == kNamespacePath &&
            entries[i].status == 200) {
            namespaceRead = i;
            break;
        }
    }
    // 0 means that no such read was found. A real hit cannot be 0, since the search begins at the
    // POST and the read comes after it.
    ASSERT_GT(namespaceRead, 0U);
    EXPECT_LT(namespaceRead, position(entries, "POST", "/api/v1/namespaces/acme/configmaps"));
    // The deployment's condition was read after its creation.
    size_t deploymentCreated =
        position(entries, "POST", "/apis/apps/v1/namespaces/acme/deployments");
    // Proves that there was a GET at all. It may be one from before the creation, hence the second
    // check, which starts at the POST and asks for status 200.
    EXPECT_LT(position(entries, "GET", kDeploymentPath), entries.size());
    bool conditionRead =
        std::any_of(entries.begin() + static_cast<std::ptrdiff_t>(deploymentCreated), entries.end(),
                    [](const JournalEntry& e) {
                        return e.method == "GET" && e.path == kDeploymentPath && e.status == 200;
                    });
    EXPECT_TRUE(conditionRead);

    std::string timestamp;
    for (const auto& entry : entries) {
        if (entry.method != "POST") {
            continue;
        }
        Json labels = Json::parse(entry.body)["metadata"]["labels"];
        // A Kubernetes label value may not hold a colon, so com.acme:stack:1.2.0 shows up as
        // com.acme_stack_1.2.0. The namespace comes from base yet carries the name of the root,
        // like the other two objects.
        EXPECT_EQ(labels["kelpforge.root.alveolus.name"], "com.acme_stack_1.2.0") << entry.body;
        EXPECT_EQ(labels["kelpforge.root.alveolus.version"], "1.2.0") << entry.body;
        std::string stamp = labels["kelpforge.timestamp"];
        // The emptiness test has to come first, as it guards stamp[0]. The value is a decimal
        // number sent as a string, the only type a label may have.
        EXPECT_TRUE(!stamp.empty() && stamp[0] != '0' &&
                    std::all_of(stamp.begin(), stamp.end(), ::isdigit))
            << stamp;
        // One value for the whole tree of the root, dependency included.
        EXPECT_TRUE(timestamp.empty() || timestamp == stamp);
        timestamp = stamp;
    }
    auto config = api_.store().find("v1", "ConfigMap", "acme", "app-config");
    ASSERT_TRUE(config);
    // hello comes from the placeholders of the alveolus, small from the default written in the
    // descriptor.
    EXPECT_EQ((*config)["data"], (Json{{"greeting", "hello"}, {"size", "small"}}));

    auto again = run("apply --from " + from + " --alveolus com.acme:stack:1.2.0");
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    // The objects exist already, so nothing is posted. The loop below also demands a 2xx status of
    // every request, so even a lookup answered with 404 would fail the test.
    EXPECT_TRUE(requests("POST").empty());
    for (const auto& entry : journal()) {
        EXPECT_TRUE(entry.status >= 200 && entry.status < 300)
            << entry.method << " " << entry.path << " " << entry.status;
    }

    // The wait lets the deletion finish before the store is looked at; --awaitTimeout counts
    // milliseconds. The grace period of 0 must still appear in the request body and not be dropped
    // as if it were unset.
    auto deleted = run("delete --from " + from +
                       " --alveolus com.acme:stack:1.2.0 --gracePeriodSeconds 0 "
                       "--awaitTimeout 20000");
    ASSERT_EQ(deleted.status, 0) << deleted.out << deleted.err;
    EXPECT_NE(deleted.out.find("Deleting 'base'"), std::string::npos);
    // Creation ran namespace, config, deployment; this is the exact reverse. The namespace must go
    // last because the other two live in it.
    EXPECT_EQ(requests("DELETE"),
              (std::vector<std::string>{kDeploymentPath, kConfigPath, kNamespacePath}));
    for (const auto& entry : journal()) {
        if (entry.method == "DELETE") {
            // A server reads the query's options only when there is no body.
            EXPECT_EQ(entry.query, "");
            // The body is compared as text, so the order of the keys and the absence of blanks
            // count too.
            EXPECT_EQ(
                entry.body,
                R"({"kind":"DeleteOptions","apiVersion":"v1","gracePeriodSeconds":0,"propagationPolicy":"Foreground"})");
        }
    }
    EXPECT_FALSE(stored("v1", "Namespace", "", "acme"));
    EXPECT_FALSE(stored("apps/v1", "Deployment", "acme", "app"));
}

// The name my-stack holds no version, so the label reads "unknown". The bundle has a single
// alveolus, which lets --alveolus be left out, and the descriptor names no namespace, so the
// object lands in default.
TEST_F(ApplyDeleteTest, VersionLabelIsUnknownWithoutVersionAndLabelsCanBeLeftOut) {
    std::string from = bundle("mine", R"({"alveoli": [{"name": "my-stack",
        "descriptors": [{"name": "config.yaml"}]}]})",
                              {{"config.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n"
                                               "  name: mine\ndata:\n  a: \"1\"\n"}});
    auto applied = run("apply --from " + from);
    ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
    auto config = api_.store().find("v1", "ConfigMap", "default", "mine");
    ASSERT_TRUE(config);
    Json labels = (*config)["metadata"]["labels"];
    EXPECT_EQ(labels["kelpforge.root.alveolus.name"], "my-stack");
    EXPECT_EQ(labels["kelpforge.root.alveolus.version"], "unknown");

    auto bare =
        run("apply --from " + from + " --injectTimestamp false --injectKelpForgeMetadata false");
    ASSERT_EQ(bare.status, 0) << bare.out << bare.err;
    // Only what this run sent is searched, so the labels that the first apply left in the store
    // play no part. The prefix "kelpforge." covers the name, version and timestamp labels at once.
    for (const auto& entry : journal()) {
        EXPECT_EQ(entry.body.find("kelpforge."), std::string::npos) << entry.body;
    }
}

TEST_F(ApplyDeleteTest, RefusedDeletionFailsAndStopsTheChain) {
    std::string from = stack();
    ASSERT_EQ(run("apply --from " + from + " --alveolus com.acme:stack:1.2.0").status, 0);
    // Scripted after the apply, so only the deletion of the ConfigMap meets the 403. The
    // deployment goes first and succeeds, then the chain stops at this answer.
    api_.script("DELETE", kConfigPath,
                {testsupport::apiserver::statusAnswer(
                    403, "Forbidden", "configmaps \"app-config\" is forbidden: no deletion")});
    auto deleted = run("delete --from " + from + " --alveolus com.acme:stack:1.2.0");
    EXPECT_EQ(deleted.status, 1) << deleted.out << deleted.err;
    // The message has to name the method, the full URL and the status; the check after it wants
    // the server's own explanation as well.
    EXPECT_NE(deleted.err.find("(DELETE " + api_.baseUrl() + kConfigPath + ") 403"),
              std::string::npos)
        << deleted.err;
    EXPECT_NE(deleted.err.find("is forbidden: no deletion"), std::string::npos) << deleted.err;
    // The namespace comes after the refused one: it is left alone.
    EXPECT_EQ(requests("DELETE"), (std::vector<std::string>{kDeploymentPath, kConfigPath}));
    EXPECT_TRUE(stored("v1", "Namespace", "", "acme"));
}

TEST_F(ApplyDeleteTest, GivesUpWhenObjectsStayPastTheWait) {
    std::string from = stack();
    ASSERT_EQ(run("apply --from " + from + " --alveolus com.acme:stack:1.2.0").status, 0);
    // A namespace lingers while it terminates; what was in it is gone at once.
    api_.store().setTermination("namespaces", {1000, std::chrono::minutes(1)});
    // One millisecond is shorter than the namespace takes to go, so the command must give up with
    // status 1 although its DELETE requests were accepted.
    auto deleted =
        run("delete --from " + from + " --alveolus com.acme:stack:1.2.0 --awaitTimeout 1");
    EXPECT_EQ(deleted.status, 1) << deleted.out << deleted.err;
    EXPECT_NE(deleted.err.find("Deletion didn't complete in 1ms, giving up (1/3, expected 3)."),
              std::string::npos)
        << deleted.err;
}

// The condition wants /data/ready to be "yes" while the descriptor itself says "no" and nothing
// changes it, so the await can end only by its timeout.
TEST_F(ApplyDeleteTest, AwaitTimeOutStopsTheLaterDescriptors) {
    std::string from = bundle("stuck", R"({"alveoli": [{"name": "stuck", "descriptors": [
        {"name": "first.yaml", "await": true, "awaitConditions": [{"conditions": [
          {"type": "JSON_POINTER", "pointer": "/data/ready", "value": "yes"}]}]},
        {"name": "second.yaml"}]}]})",
                              {{"first.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n"
                                              "  name: first\ndata:\n  ready: \"no\"\n"},
                               {"second.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n"
                                               "  name: second\n"}});
    auto applied = run("apply --from " + from + " --descriptorAwaitTimeout 300");
    EXPECT_EQ(applied.status, 1) << applied.out << applied.err;
    EXPECT_NE(applied.err.find("Timeout awaiting first.yaml, condition: "
                               "Manifest.AwaitCondition(type=JSON_POINTER, pointer=/data/ready"),
              std::string::npos)
        << applied.err;
    // An object is created before it is awaited, so the first one stays in the store after the
    // timeout, while the second was never sent.
    EXPECT_TRUE(stored("v1", "ConfigMap", "default", "first"));
    EXPECT_FALSE(stored("v1", "ConfigMap", "default", "second"));
}

// Without a cluster nothing is discovered: the built-in table must still address the
// cluster-scoped kinds without a namespace, under their real plural.
TEST_F(ApplyDeleteTest, DryRunAddressesClusterScopedKindsWithoutDiscovery) {
    // Three cluster-scoped kinds and one namespaced kind go through the same run, so an address
    // that is wrong for either sort shows up.
    std::string from = bundle(
        "scoped",
        R"({"alveoli": [{"name": "scoped", "placeholders": {"greeting": "hi"}, "descriptors": [
        {"name": "namespace.yaml"}, {"name": "class.yaml"}, {"name": "role.yaml"},
        {"name": "config.yaml"}]}]})",
        {{"namespace.yaml", kNamespace},
         {"class.yaml", "apiVersion: storage.k8s.io/v1\nkind: StorageClass\nmetadata:\n"
                        "  name: fast\nprovisioner: example.com/disk\n"},
         {"role.yaml", "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\n"
                       "metadata:\n  name: reader\nrules: []\n"},
         {"config.yaml", kConfig}});
    const std::string base = api_.baseUrl();
    // The plural of StorageClass is storageclasses, which adding a bare "s" to the kind would not
    // give. Only the ConfigMap has a namespace segment ahead of its own type.
    const std::vector<std::string> objects{
        base + "/api/v1/namespaces/acme",
        base + "/apis/storage.k8s.io/v1/storageclasses/fast",
        base + "/apis/rbac.authorization.k8s.io/v1/clusterroles/reader",
        base + "/api/v1/namespaces/acme/configmaps/app-config",
    };

    auto applied = run("apply --from " + from + " --kelpforge.kube.dryRun true");
    ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
    for (const auto& url : objects) {
        // The line break closes the match: /api/v1/namespaces/acme is also the beginning of the
        // ConfigMap's address and would otherwise be found there.
        EXPECT_NE(applied.out.find("-H 'Accept: application/json' " + url + "\n"),
                  std::string::npos)
            << url << "\n"
            << applied.out;
    }
    // The ConfigMap names acme itself, so a default namespace in the output could only come from a
    // cluster-scoped kind addressed as a namespaced one.
    EXPECT_EQ(applied.out.find("/namespaces/default/"), std::string::npos) << applied.out;
    // The server is running and its address was passed to the program, so an empty journal really
    // shows that no request was sent.
    EXPECT_TRUE(journal().empty()) << "a dry run reaches no cluster";

    auto deleted =
        run("delete --from " + from + " --kelpforge.kube.dryRun true --gracePeriodSeconds 5");
    ASSERT_EQ(deleted.status, 0) << deleted.out << deleted.err;
    for (const auto& url : objects) {
        // The address must be followed directly by the request body, which again keeps the
        // namespace from matching inside the ConfigMap's address. The 5 is the value given on the
        // command line.
        EXPECT_NE(
            deleted.out.find(
                url +
                R"( -d '{"kind":"DeleteOptions","apiVersion":"v1","gracePeriodSeconds":5,"propagationPolicy":"Foreground"}')"),
            std::string::npos)
            << url << "\n"
            << deleted.out;
    }
    EXPECT_TRUE(journal().empty()) << "a dry run reaches no cluster";
}

} // namespace
} // namespace kelpforge::e2e
