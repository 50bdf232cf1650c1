// The project's example recipe against the strict API server stand-in, as a user with a real
// cluster runs it: apply then diff, and process piped into kubectl.
#include "support/ProgramRunner.hpp"
#include "support/apiserver/ApiServer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace kelpforge::e2e {
namespace {

namespace fs = std::filesystem;
namespace apiserver = ::kelpforge::testsupport::apiserver;

class ExampleRecipeTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(runner_.home() / "examples");
        fs::copy(fs::path(KELPFORGE_SOURCE_DIR) / "examples/hello-stack",
                 runner_.home() / "examples/hello-stack", fs::copy_options::recursive);
    }

    support::ProgramRun run(const std::string& command, const std::string& options = "") {
        return runner_.run(command +
                           " -Dkubeconfig=explicit -Dkelpforge.kube.api=" + server_.baseUrl() +
                           " --manifest examples/hello-stack/kelpforge/manifest.json " + options);
    }

    // kubectl reading `input` on its standard input; none when kubectl cannot be had.
    std::optional<std::pair<int, std::string>> kubectl(const std::string& arguments,
                                                       const std::string& input) {
        if (std::system("command -v kubectl >/dev/null 2>&1") != 0) {
            return std::nullopt;
        }
        fs::path config = runner_.write(".kube/config", "apiVersion: v1\nkind: Config\n"
                                                        "clusters:\n- name: s\n  cluster:\n"
                                                        "    server: " +
                                                            server_.baseUrl() +
                                                            "\ncontexts:\n- name: s\n"
                                                            "  context: {cluster: s, user: u}\n"
                                                            "current-context: s\n"
                                                            "users:\n- name: u\n  user: {}\n");
        fs::path stdinFile = runner_.write("kubectl.in", input);
        std::string command = "KUBECONFIG='" + config.string() + "' HOME='" +
                              runner_.home().string() + "' timeout 60 kubectl " + arguments +
                              " < '" + stdinFile.string() + "' 2>&1";
        std::string output;
        FILE* pipe = popen(command.c_str(), "r");
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            output.append(buffer, n);
        }
        int status = pclose(pipe);
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, output);
    }

    apiserver::ApiServer server_;
    support::ProgramRunner runner_{"example-e2e"};
};

TEST_F(ExampleRecipeTest, DiffRightAfterApplyIsClean) {
    auto applied = run("apply", "--descriptorAwaitTimeout 20000");
    ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
    auto deployment = server_.store().find("apps/v1", "Deployment", "hello", "hello");
    ASSERT_TRUE(deployment);
    // The labels a real server accepts, on what it stored.
    EXPECT_EQ((*deployment)["metadata"]["labels"]["kelpforge.root.alveolus.name"],
              "com.example_hello-stack_1.0.0");

    auto diffed = run("diff", "--maxDifferences 1 --formatted false");
    EXPECT_EQ(diffed.status, 0) << diffed.out << diffed.err;
    EXPECT_EQ(diffed.out.find("diff --"), std::string::npos) << diffed.out;
    EXPECT_NE(diffed.out.find("Diff:"), std::string::npos) << diffed.out;

    // A change made on the cluster is still seen.
    server_.store().seed(apiserver::Json::parse(
        R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"hello-config",
            "namespace":"hello"},"data":{"greeting":"changed","replicas":"1"}})"));
    auto changed = run("diff", "--formatted false");
    EXPECT_EQ(changed.status, 0) << changed.err;
    EXPECT_NE(changed.out.find(
                  R"({"op":"replace","path":"/data/greeting","value":"Hello from kelpforge"})"),
              std::string::npos)
        << changed.out;
}

TEST_F(ExampleRecipeTest, DiffOfAnObjectWithoutNamespaceAfterApplyIsClean) {
    runner_.write(
        "plain/kelpforge/manifest.json",
        R"({"alveoli":[{"name":"plain","version":"1","descriptors":[{"name":"cm.yaml"}]}]})");
    runner_.write("plain/kelpforge/kubernetes/cm.yaml",
                  "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: plain\ndata:\n  a: b\n");
    std::string options = " -Dkubeconfig=explicit -Dkelpforge.kube.api=" + server_.baseUrl() +
                          " --manifest plain/kelpforge/manifest.json";
    auto applied = runner_.run("apply" + options);
    ASSERT_EQ(applied.status, 0) << applied.err;
    ASSERT_TRUE(server_.store().find("v1", "ConfigMap", "default", "plain"));
    auto diffed = runner_.run("diff" + options + " --maxDifferences 1");
    EXPECT_EQ(diffed.status, 0) << diffed.out << diffed.err;
    EXPECT_EQ(diffed.out.find("/metadata/namespace"), std::string::npos) << diffed.out;
}

// The skeleton of `new`, under a long Maven coordinate, is what a strict server stores.
TEST_F(ExampleRecipeTest, NewSkeletonWithALongCoordinateApplies) {
    auto created = runner_.run("new --group com.example.platform.observability --artifact "
                               "distributed-tracing-collector-aggregator --dir skeleton");
    ASSERT_EQ(created.status, 0) << created.err;
    auto applied =
        runner_.run("apply -Dkubeconfig=explicit -Dkelpforge.kube.api=" + server_.baseUrl() +
                    " --manifest skeleton/kelpforge/manifest.json");
    ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
    auto stored =
        server_.store().find("v1", "ConfigMap", "default",
                             "com-example-platform-observability-distributed-tracing-b96574d3");
    ASSERT_TRUE(stored) << applied.out;
    std::string label = (*stored)["metadata"]["labels"]["kelpforge.root.alveolus.name"];
    EXPECT_EQ(label.size(), 63u) << label;
    EXPECT_TRUE(label.starts_with("com.example.platform.observability_distributed-tracing"))
        << label;
    EXPECT_EQ((*stored)["data"]["KELPFORGE_SKAFFOLDING"], "true");
}

// The first hour: a skeleton, the web template under a Maven coordinate, applied as it stands.
TEST_F(ExampleRecipeTest, AddedWebAlveolusApplies) {
    ASSERT_EQ(runner_.run("new --group com.example --artifact shop").status, 0);
    std::string manifest =
        support::TemporaryFolder::read(runner_.home() / "shop/kelpforge/manifest.json");
    // A name a Service may not have is refused before anything is written.
    auto refused = runner_.run("add-alveolus --manifest shop/kelpforge/manifest.json --alveolus "
                               "1st:web:1.0 --image nginx");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("would name its Service '1st-web-1-0', and a Service's name must "
                               "start with a letter"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(support::TemporaryFolder::read(runner_.home() / "shop/kelpforge/manifest.json"),
              manifest);
    EXPECT_FALSE(fs::exists(runner_.home() / "shop/kelpforge/kubernetes/1st_web_1.0.service.yaml"));
    auto added = runner_.run("add-alveolus --manifest shop/kelpforge/manifest.json --alveolus "
                             "com.example:shop:1.0.0 --image nginx");
    ASSERT_EQ(added.status, 0) << added.err;
    auto applied =
        runner_.run("apply -Dkubeconfig=explicit -Dkelpforge.kube.api=" + server_.baseUrl() +
                    " --manifest shop/kelpforge/manifest.json --alveolus "
                    "com.example:shop:1.0.0");
    ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
    auto service = server_.store().find("v1", "Service", "default", "com-example-shop-1-0-0");
    ASSERT_TRUE(service) << applied.out;
    EXPECT_EQ((*service)["spec"]["selector"]["app"], "com-example-shop-1-0-0");
    auto deployment = server_.store().find("apps/v1", "Deployment", "default",
                                           "com-example-shop-1-0-0-deployment");
    ASSERT_TRUE(deployment);
    EXPECT_EQ((*deployment)["spec"]["template"]["spec"]["containers"][0]["name"],
              "com-example-shop-1-0-0");
    EXPECT_TRUE(
        server_.store().find("v1", "ConfigMap", "default", "com-example-shop-1-0-0-config"));
}

TEST_F(ExampleRecipeTest, ProcessToStandardOutputIsWhatKubectlReads) {
    auto processed = run("process", "--output stdout");
    ASSERT_EQ(processed.status, 0) << processed.err;
    EXPECT_NE(processed.err.find("Processing 'com.example:hello-stack:1.0.0'"), std::string::npos)
        << processed.err;
    auto applied = kubectl("apply --dry-run=client --validate=false -f -", processed.out);
    if (!applied) {
        GTEST_SKIP() << "kubectl is not on PATH: the stream is not checked against it";
    }
    EXPECT_EQ(applied->first, 0) << applied->second << "\n--- stdout was:\n" << processed.out;
    for (const char* line :
         {"namespace/hello created (dry run)", "configmap/hello-config created (dry run)",
          "deployment.apps/hello created (dry run)"}) {
        EXPECT_NE(applied->second.find(line), std::string::npos) << line << "\n" << applied->second;
    }
}

} // namespace
} // namespace kelpforge::e2e
