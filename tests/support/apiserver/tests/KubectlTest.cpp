// Real kubectl against the stand-in: what kubectl accepts, and the writes it makes, show that
// the stand-in answers as a real API server does.
#include "Support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

namespace kelpforge::testsupport::apiserver::testing {
namespace {

using namespace std::chrono_literals;

const char kNamespace[] = R"(apiVersion: v1
kind: Namespace
metadata:
  name: shop
)";

// Only the web container's image and LEVEL vary, so a test can see whether an update of web leaves
// the sidecar alone. Both arguments go into the YAML unescaped; a double quote in level would
// break the document.
std::string deployment(const std::string& image, const std::string& level) {
    return R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: web
  namespace: shop
spec:
  replicas: 2
  selector:
    matchLabels: {app: web}
  template:
    metadata:
      labels: {app: web}
    spec:
      containers:
      - name: web
        image: )" +
           image + R"(
        ports:
        - containerPort: 8080
        env:
        - name: LEVEL
          value: ")" +
           level + R"("
      - name: sidecar
        image: busybox:1.36
)";
}

const char kConfigMap[] = R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: settings
  namespace: shop
data:
  mode: fast
)";

const char kService[] = R"(apiVersion: v1
kind: Service
metadata:
  name: web
  namespace: shop
spec:
  selector: {app: web}
  ports:
  - port: 80
    targetPort: 8080
)";

// Each test gets its own certificate authority, HTTPS server and kubeconfig, all under one
// temporary folder. Members are destroyed in reverse order, so server_ goes before folder_, which
// holds its certificate and key; keep folder_ first.
class KubectlTest : public ::testing::Test {
protected:
    // A skip here keeps the test body from running, but GoogleTest still calls TearDown, then with
    // server_ null.
    void SetUp() override {
        std::string ignored;
        if (run("command -v kubectl", ignored) != 0) {
            GTEST_SKIP() << "kubectl is not on PATH: the stand-in is not checked against it";
        }
        pki_ = std::make_unique<Pki>(folder_.path() / "pki");
        auto serving = pki_->issue("server", false);
        ApiServer::Options options;
        options.tls = ApiServer::Tls{serving.certificate, serving.key, std::nullopt};
        // Must equal the token given to set-credentials below, or kubectl's requests are refused
        // with 401, as RefusesAWrongToken shows.
        options.token = "kubectl-test-token";
        server_ = std::make_unique<ApiServer>(options);

        // kubectl() puts both paths into its command line, so they are set before its first call.
        // Only home is created here: kubectl config makes the .kube folder and the file.
        home_ = folder_.path() / "home";
        std::filesystem::create_directories(home_);
        kubeconfig_ = home_ / ".kube" / "config";
        kubectl("config set-cluster stand-in --server=" + server_->baseUrl() +
                " --certificate-authority=" + quote(pki_->ca().string()));
        kubectl("config set-credentials tester --token=kubectl-test-token");
        kubectl("config set-context stand-in --cluster=stand-in --user=tester");
        kubectl("config use-context stand-in");

        // kubectl takes the files of a folder in name order, so the number prefixes put the
        // Namespace before the objects that live in it.
        folder_.write("app/00-namespace.yaml", kNamespace);
        folder_.write("app/10-deployment.yaml", deployment("registry.example/web:1.0", "info"));
        folder_.write("app/20-configmap.yaml", kConfigMap);
        folder_.write("app/30-service.yaml", kService);
    }

    // Runs kubectl with HOME in the temporary folder; fails the test on a non-zero exit.
    std::string kubectl(const std::string& arguments, int expected = 0) {
        std::string output;
        // The variables hold for this one command, so the developer's own kubeconfig is left
        // alone. The shell sees arguments as written, so callers quote paths. When the 30 seconds
        // run out, timeout exits with 124, which no caller expects.
        int status =
            run("env HOME=" + quote(home_.string()) + " KUBECONFIG=" + quote(kubeconfig_.string()) +
                    " timeout 30 kubectl " + arguments,
                output);
        EXPECT_EQ(status, expected) << "kubectl " << arguments << "\n" << output;
        return output;
    }

    void TearDown() override {
        if (HasFailure() && server_) {
            for (const auto& entry : server_->journal()) {
                std::cerr << entry.order << " " << entry.method << " " << entry.path << "?"
                          << entry.query << " -> " << entry.status << "\n";
            }
        }
    }

    std::string app() const { return quote((folder_.path() / "app").string()); }

    // Looks in namespace shop only. A Namespace object belongs to no namespace, so the last check
    // of the folder test looks it up with an empty one.
    std::optional<Json> stored(const char* apiVersion, const char* kind, const char* name) {
        return server_->store().find(apiVersion, kind, "shop", name);
    }

    TempFolder folder_;
    std::unique_ptr<Pki> pki_;
    std::unique_ptr<ApiServer> server_;
    std::filesystem::path home_;
    std::filesystem::path kubeconfig_;
};

// The steps build on each other: update, dry run, scale and delete all act on the Deployment the
// first apply created, so their order matters.
TEST_F(KubectlTest, AppliesUpdatesShowsAndDeletesAFolder) {
    std::string created = kubectl("apply --validate=false -f " + app());
    EXPECT_NE(created.find("namespace/shop created"), std::string::npos) << created;
    EXPECT_NE(created.find("deployment.apps/web created"), std::string::npos) << created;
    EXPECT_NE(created.find("configmap/settings created"), std::string::npos) << created;
    EXPECT_NE(created.find("service/web created"), std::string::npos) << created;
    ASSERT_TRUE(stored("v1", "Namespace", "shop") ||
                server_->store().find("v1", "Namespace", "", "shop"));
    auto first = stored("apps/v1", "Deployment", "web");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["metadata"]["generation"], 1);

    // The changed Deployment goes out as kubectl's strategic merge patch.
    folder_.write("app/10-deployment.yaml", deployment("registry.example/web:2.0", "debug"));
    std::string updated = kubectl("apply --validate=false -f " + app());
    EXPECT_NE(updated.find("deployment.apps/web configured"), std::string::npos) << updated;
    EXPECT_NE(updated.find("configmap/settings unchanged"), std::string::npos) << updated;
    // Without this flag the loop would also pass when kubectl sent no PATCH at all.
    bool patched = false;
    for (const auto& entry : server_->journal()) {
        if (entry.method == "PATCH" &&
            entry.path == "/apis/apps/v1/namespaces/shop/deployments/web") {
            EXPECT_EQ(entry.header("Content-Type"), "application/strategic-merge-patch+json");
            EXPECT_EQ(entry.status, 200);
            patched = true;
        }
    }
    EXPECT_TRUE(patched);

    // run() joins stderr to stdout, so a warning from kubectl would end up in this text and spoil
    // the JSON.
    Json shown = Json::parse(kubectl("get deployment web -n shop -o json"));
    const Json& containers = shown["spec"]["template"]["spec"]["containers"];
    // A strategic merge matches containers by name, so the unchanged sidecar must survive a patch
    // of web. ASSERT stops the test before the indexes below could run past the end.
    ASSERT_EQ(containers.size(), 2u) << shown.dump(2);
    EXPECT_EQ(containers[0]["name"], "web");
    EXPECT_EQ(containers[0]["image"], "registry.example/web:2.0");
    EXPECT_EQ(containers[0]["env"], Json::parse(R"([{"name":"LEVEL","value":"debug"}])"));
    EXPECT_EQ(containers[0]["ports"][0]["containerPort"], 8080);
    EXPECT_EQ(containers[1]["image"], "busybox:1.36");
    // One change of the spec raises the generation by one, from 1 to 2. The same uid shows that
    // the object was updated in place, not deleted and created again.
    EXPECT_EQ(shown["metadata"]["generation"], 2);
    EXPECT_EQ(shown["metadata"]["uid"], (*first)["metadata"]["uid"]);

    // A server-side dry run answers as the write would and changes nothing.
    auto before = server_->store().resourceVersion();
    // This file stays in the folder with image 3.0, which does not disturb the later delete:
    // kubectl deletes by kind, namespace and name.
    folder_.write("app/10-deployment.yaml", deployment("registry.example/web:3.0", "trace"));
    std::string dry = kubectl("apply --validate=false --dry-run=server -f " + app());
    EXPECT_NE(dry.find("deployment.apps/web configured (server dry run)"), std::string::npos)
        << dry;
    EXPECT_EQ(server_->store().resourceVersion(), before);
    auto after = stored("apps/v1", "Deployment", "web");
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["spec"]["template"]["spec"]["containers"][0]["image"],
              "registry.example/web:2.0");

    // Scaling goes through the scale subresource; rollout status and wait read the status the
    // stand-in's controller keeps up with each generation.
    std::string scaled = kubectl("scale deployment web -n shop --replicas=4");
    EXPECT_NE(scaled.find("deployment.apps/web scaled"), std::string::npos) << scaled;
    auto afterScale = stored("apps/v1", "Deployment", "web");
    ASSERT_TRUE(afterScale);
    EXPECT_EQ((*afterScale)["spec"]["replicas"], 4);
    // Read straight after the scale with no wait, so the status must already have caught up when
    // kubectl returns.
    EXPECT_EQ((*afterScale)["status"]["observedGeneration"],
              (*afterScale)["metadata"]["generation"]);
    // 20 seconds lies below the 30 that kubectl() allows, so a stalled rollout ends with kubectl's
    // own message instead of being cut off.
    std::string rolled = kubectl("rollout status deployment/web -n shop --timeout=20s");
    EXPECT_NE(rolled.find("successfully rolled out"), std::string::npos) << rolled;
    std::string waited =
        kubectl("wait --for=condition=Available deployment/web -n shop --timeout=20s");
    EXPECT_NE(waited.find("deployment.apps/web condition met"), std::string::npos) << waited;

    std::string discovery = kubectl("get --raw /api/v1");
    Json resources = Json::parse(discovery);
    EXPECT_EQ(resources["kind"], "APIResourceList");
    EXPECT_EQ(resources["groupVersion"], "v1");

    // The folder holds its Namespace, deleted first: it stays Terminating while kubectl deletes
    // what it holds, then is gone.
    std::string deleted = kubectl("delete -f " + app());
    EXPECT_NE(deleted.find("namespace \"shop\" deleted"), std::string::npos) << deleted;
    EXPECT_NE(deleted.find("deployment.apps \"web\" deleted"), std::string::npos) << deleted;
    // kubectl delete waits by default until the objects are gone, so the store can be checked at
    // once.
    EXPECT_FALSE(stored("apps/v1", "Deployment", "web"));
    EXPECT_FALSE(stored("v1", "ConfigMap", "settings"));
    EXPECT_FALSE(stored("v1", "Service", "web"));
    EXPECT_FALSE(server_->store().find("v1", "Namespace", "", "shop"));
}

// Validation in kubectl is off in both applies, so the bad manifests reach the server and the
// messages checked are the server's own. kubectl then exits with 1.
TEST_F(KubectlTest, SeesTheRefusalsOfARealServer) {
    folder_.write("bad/name.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n"
                                   "  name: Bad_Name\n  namespace: default\n");
    std::string named = kubectl(
        "apply --validate=false -f " + quote((folder_.path() / "bad/name.yaml").string()), 1);
    EXPECT_NE(named.find("ConfigMap \"Bad_Name\" is invalid: metadata.name: Invalid value"),
              std::string::npos)
        << named;
    // An unquoted true is a YAML boolean, while the values of data must be strings.
    folder_.write("bad/type.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n"
                                   "  name: flags\n  namespace: default\ndata:\n  on: true\n");
    std::string typed = kubectl(
        "apply --validate=false -f " + quote((folder_.path() / "bad/type.yaml").string()), 1);
    EXPECT_NE(
        typed.find("cannot unmarshal bool into Go struct field ConfigMap.data of type string"),
        std::string::npos)
        << typed;
    EXPECT_FALSE(server_->store().find("v1", "ConfigMap", "default", "flags"));
}

TEST_F(KubectlTest, RefusesAWrongToken) {
    kubectl("config set-credentials tester --token=wrong");
    std::string output = kubectl("get namespaces", 1);
    EXPECT_NE(output.find("You must be logged in to the server"), std::string::npos) << output;
    auto journal = server_->journal();
    // back() needs at least one entry. Refused requests must be recorded too, or the 401 would not
    // be there to find.
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back().status, 401);
}

} // namespace
} // namespace kelpforge::testsupport::apiserver::testing
