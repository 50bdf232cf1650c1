#include "support/ProgramRunner.hpp"
#include "support/apiserver/ApiServer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace kelpforge::e2e {
namespace {

namespace apiserver = ::kelpforge::testsupport::apiserver;

// The placeholder gives the ConfigMap the tier "web", while the server is seeded with "db", which
// makes the one replace operation in the expected patch.
const std::string kManifest =
    R"({"alveoli":[{"name":"app","version":"1.0.0","interpolateDescriptors":true,
  "descriptors":[{"name":"cm.yaml"},{"name":"secret.yaml"}],"placeholders":{"tier":"web"}}]})";

// The tool run on a folder bundle against the API server stand-in in explicit mode.
class DiffAndInspectTest : public testing::Test {
protected:
    void SetUp() override {
        runner_.write("app/kelpforge/manifest.json", kManifest);
        runner_.write("app/kelpforge/kubernetes/cm.yaml",
                      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: web\n"
                      "  namespace: default\ndata:\n  tier: '{{tier}}'\n");
        runner_.write("app/kelpforge/kubernetes/secret.yaml",
                      "apiVersion: v1\nkind: Secret\nmetadata:\n  name: creds\n"
                      "  namespace: default\ntype: Opaque\nstringData:\n  password: hunter2\n");
        // Only the ConfigMap is seeded. The Secret must stay absent, since the report is expected
        // to call it "Missing".
        server_.seed(apiserver::Json::parse(
            R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"web",
                "namespace":"default"},"data":{"tier":"db"}})"));
    }

    // The server's address is only known once it runs, so it is passed on each command line, along
    // with the manifest that all tests share.
    support::ProgramRun run(const std::string& command, const std::string& options) {
        return runner_.run(command +
                           " -Dkubeconfig=explicit -Dkelpforge.kube.api=" + server_.baseUrl() +
                           " --manifest app/kelpforge/manifest.json " + options);
    }

    std::string url(const std::string& rest) const {
        return server_.baseUrl() + "/api/v1/namespaces/default/" + rest;
    }

    // Each test gets a fresh server, so scripted answers and the request journal don't carry over.
    // It is declared before the runner and so destroyed after it.
    apiserver::ApiServer server_;
    support::ProgramRunner runner_{"diff-e2e"};
};

TEST_F(DiffAndInspectTest, DiffWritesTheReportFile) {
    auto r = run("diff", "--outputType FILE --formatted false");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // An object found on the server is reported as a JSON patch that leads from the server's state
    // to the recipe's, and a missing one as the whole descriptor, with its stringData masked.
    EXPECT_EQ(support::TemporaryFolder::read(runner_.home() / "target/kelpforge.diff"),
              "Diff:\ndiff --app a/kelpforge/kubernetes/cm.yaml b/" + url("configmaps/web") +
                  "\ntype: JSON-Patch\n"
                  R"([{"op":"replace","path":"/data/tier","value":"web"}])"
                  "\ndiff --app a/kelpforge/kubernetes/secret.yaml b/" +
                  url("secrets/creds") +
                  "\ntype: Missing\n"
                  R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"creds",)"
                  R"("namespace":"default"},"type":"Opaque","stringData":{"password":"***"}})");
    EXPECT_EQ((r.out + r.err).find("hunter2"), std::string::npos);
}

TEST_F(DiffAndInspectTest, DiffLogsTheJsonDocumentWithoutSecretValues) {
    auto r = run("diff", "--diffType JSON");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\"remote\":\"" + url("secrets/creds") + "\""), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"password\":\"***\""), std::string::npos) << r.out;
    EXPECT_EQ((r.out + r.err).find("hunter2"), std::string::npos);
}

// Going over the limit fails the command only after the report was logged, so the user can still
// see what differs.
TEST_F(DiffAndInspectTest, DiffFailsOverTheLimit) {
    auto r = run("diff", "--maxDifferences 1");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Too much differences: 6 (maxDifferences=1)"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Diff:"), std::string::npos) << r.out;
}

TEST_F(DiffAndInspectTest, DiffFailsOnARefusedRead) {
    // A 403 must not be taken for a missing object, which would produce a false "Missing" entry.
    // The command fails and leaves no report file.
    server_.script("GET", "/api/v1/namespaces/default/secrets/creds",
                   {apiserver::statusAnswer(403, "Forbidden", "secrets is forbidden")});
    auto r = run("diff", "--outputType FILE");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find("Can't read Secret 'default/creds' from " + url("secrets/creds") + ": HTTP 403"),
        std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(runner_.home() / "target/kelpforge.diff"));
}

TEST_F(DiffAndInspectTest, DiffWithNothingToCompareWarns) {
    // The filter matches neither descriptor. That is a warning with status 0, and not even the
    // target folder is created.
    auto r = run("diff", "--descriptor other.yaml --outputType FILE");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("No data to diff, check your setup"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(runner_.home() / "target"));
}

TEST_F(DiffAndInspectTest, InspectListsTheDescriptors) {
    // Two levels of escaping apply: C++ turns the four backslashes into two, and the shell turns
    // those into one, so the program gets r/.*\.yaml with a literal dot.
    auto r = run("inspect", "--alveolus app --verbose true --descriptor r/.*\\\\.yaml");
    EXPECT_EQ(r.status, 0) << r.err;
    std::string from = ", from '" + (runner_.home() / "app").string() + "'";
    for (const std::string& line :
         {std::string("Inspection Report for alveolus=app"), std::string("* Alveolus 'app'"),
          "  > Descriptor 'cm.yaml'" + from, std::string("      tier: 'web'"),
          std::string("    . Placeholder tier: 'web'"),
          std::string("        \"password\":\"***\"")}) {
        // The bracket before and the line end after the text make sure that a full logged line
        // matches, including its indentation.
        EXPECT_NE(r.out.find("] " + line + "\n"), std::string::npos) << line << "\n" << r.out;
    }
    EXPECT_EQ((r.out + r.err).find("hunter2"), std::string::npos);
    // Inspect works from the recipe alone, so the server must not have seen a single request.
    EXPECT_TRUE(server_.journal().empty());
}

} // namespace
} // namespace kelpforge::e2e
