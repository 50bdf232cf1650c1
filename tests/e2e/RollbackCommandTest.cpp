// `rollback` run as a user runs it: the bundles of each version sit in a local Maven repository,
// the release repository (a loopback stand-in) lists the versions, and what reached the cluster
// is read back from the API server stand-in's journal.
#include "ApiServer.hpp"
#include "core/io/ZipWriter.hpp"
#include "support/MavenRepositoryStandIn.hpp"
#include "support/ProgramRunner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace kelpforge::e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::apiserver::ApiServer;
using testsupport::apiserver::JournalEntry;
using testsupport::apiserver::Json;

const std::string kConfigPath = "/api/v1/namespaces/default/configmaps/app-config";

class RollbackProgramTest : public testing::Test {
protected:
    void SetUp() override {
        // The deployed version's object, as apply left it.
        api_.seed(Json::parse(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{
            "name":"app-config","namespace":"default"},"data":{"version":"1.2.0"}})"));
    }

    // The bundle of org.demo:app:<version> in the local repository: one ConfigMap telling its
    // version.
    void release(const std::string& version) {
        fs::path folder = runner_.home() / "m2" / "org" / "demo" / "app" / version;
        fs::create_directories(folder);
        core::io::ZipWriter zip(folder / ("app-" + version + ".jar"));
        zip.addBytes("kelpforge/manifest.json",
                     R"({"alveoli":[{"name":"org.demo:app:)" + version +
                         R"(","descriptors":[{"name":"config.yaml"}]}]})");
        zip.addBytes("kelpforge/kubernetes/config.yaml",
                     "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: app-config\n"
                     "  namespace: default\ndata:\n  version: \"" +
                         version + "\"\n");
        zip.close();
    }

    // The versions the release repository lists, in this order.
    void list(const std::vector<std::string>& versions) {
        std::string xml = "<metadata><groupId>org.demo</groupId><artifactId>app</artifactId>"
                          "<versioning><versions>";
        for (const auto& version : versions) {
            xml += "<version>" + version + "</version>";
        }
        runner_.write("repository/org/demo/app/maven-metadata.xml",
                      xml + "</versions></versioning></metadata>");
    }

    support::ProgramRun rollback(const std::string& current, const std::string& options = "") {
        std::string coordinates = "org.demo:app:" + current;
        return runner_.run("rollback --from " + coordinates + " --alveolus " + coordinates + " " +
                           options + " --kubeconfig explicit --kelpforge.kube.api " +
                           api_.baseUrl() +
                           " -Dkelpforge.maven.cache=" + (runner_.home() / "m2").string() +
                           " -Dkelpforge.maven.repositories.release=" + repository_.url("/"));
    }

    std::vector<std::string> calls(const std::string& path) const {
        std::vector<std::string> out;
        for (const JournalEntry& entry : api_.journal()) {
            if (entry.path == path) {
                out.push_back(entry.method);
            }
        }
        return out;
    }

    std::string storedVersion() {
        auto object = api_.store().find("v1", "ConfigMap", "default", "app-config");
        return object ? object->at("data").at("version").get<std::string>() : "(none)";
    }

    support::ProgramRunner runner_{testing::UnitTest::GetInstance()->current_test_info()->name()};
    ApiServer api_;
    support::MavenRepositoryStandIn repository_{runner_.home() / "repository"};
};

TEST_F(RollbackProgramTest, ReplacesTheCurrentVersionByTheHighestPreviousRelease) {
    release("1.2.0");
    release("1.1.10");
    release("1.1.2");
    list({"1.0.0", "1.1.10", "1.2.0", "1.1.2", "1.3.0-SNAPSHOT", "2.0.0"});
    auto run = rollback("1.2.0", "--pause 1");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Looking for previous version of 'org.demo:app:1.2.0'"),
              std::string::npos);
    EXPECT_NE(run.out.find("Deleting 'org.demo:app:1.2.0'"), std::string::npos);
    EXPECT_NE(run.out.find("Deploying 'org.demo:app:1.1.10'"), std::string::npos);
    EXPECT_EQ(repository_.count("/org/demo/app/maven-metadata.xml"), 1U);

    // Delete, then the check that it is gone, then the previous version read and created.
    EXPECT_EQ(calls(kConfigPath), (std::vector<std::string>{"DELETE", "GET", "GET"}));
    auto journal = api_.journal();
    auto deleted = std::find_if(journal.begin(), journal.end(),
                                [](const JournalEntry& e) { return e.method == "DELETE"; });
    auto created = std::find_if(journal.begin(), journal.end(),
                                [](const JournalEntry& e) { return e.method == "POST"; });
    ASSERT_NE(created, journal.end());
    EXPECT_LT(deleted, created);

    EXPECT_EQ(storedVersion(), "1.1.10");
    auto labels =
        api_.store().find("v1", "ConfigMap", "default", "app-config")->at("metadata").at("labels");
    EXPECT_EQ(labels.at("kelpforge.root.alveolus.name"), "org.demo_app_1.1.10");
    EXPECT_EQ(labels.at("kelpforge.root.alveolus.version"), "1.1.10");
    EXPECT_TRUE(labels.contains("kelpforge.timestamp"));
}

// Without repository versions the candidates come from the current version; the first one the
// sources do not hold is skipped.
TEST_F(RollbackProgramTest, CandidateVersionsAreTriedInOrder) {
    release("1.2");
    release("1.1");
    list({});
    auto run = rollback("1.2", "--useMavenVersioning false --awaitTimeout 0");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.err.find("Will test previous versions with and without patch version since it "
                           "is missing in the deployed alveolus"),
              std::string::npos);
    EXPECT_EQ(storedVersion(), "1.1");
    EXPECT_EQ(repository_.count("/org/demo/app/maven-metadata.xml"), 0U);
}

TEST_F(RollbackProgramTest, AnExplicitPreviousManifestOfOneAlveolusIsInstalledWhateverItsName) {
    release("1.2.0");
    list({"1.1.0"}); // not asked: the previous alveolus is named
    runner_.write("previous/kelpforge/manifest.json",
                  R"({"alveoli":[{"name":"hand-made","descriptors":[{"name":"config.yaml"}]}]})");
    runner_.write("previous/kelpforge/kubernetes/config.yaml",
                  "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: app-config\n"
                  "  namespace: default\ndata:\n  version: \"0.9\"\n");
    auto run = rollback("1.2.0", "--previousManifest previous/kelpforge/manifest.json");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(repository_.count("/org/demo/app/maven-metadata.xml"), 0U);
    EXPECT_EQ(calls(kConfigPath), (std::vector<std::string>{"DELETE", "GET", "GET"}));
    EXPECT_EQ(storedVersion(), "0.9");
}

TEST_F(RollbackProgramTest, NothingIsDeletedWhenNoPreviousVersionIsFound) {
    struct Case {
        std::string name;
        std::string current;
        std::vector<std::string> listed;
        std::string options;
        std::string message;
    };
    const std::vector<Case> cases{
        {"only newer releases",
         "1.2.0",
         {"1.2.0", "1.2.1", "2.0.0"},
         "",
         "Can't find previous version of Manifest.Alveolus("},
        {"no release listed", "1.2.0", {}, "", "among the released versions []"},
        {"previous bundle missing", "1.2.0", {"1.1.0"}, "", "app-1.1.0.jar"},
        {"no candidate below 1.0.0",
         "1.0.0",
         {},
         "--useMavenVersioning false",
         "Can't find previous version of Manifest.Alveolus("},
        {"candidate not held",
         "1.2.0",
         {},
         "--useMavenVersioning false",
         "Can't find previous version of Manifest.Alveolus("},
        // No source named: the built-in resources are scanned, and they hold no alveolus.
        {"explicit previous lookup",
         "1.2.0",
         {},
         "--previousFrom ''",
         "InvalidArgumentError: Ambiguous previous version, found: \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        release(c.current);
        list(c.listed);
        auto run = rollback(c.current, c.options);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_TRUE(calls(kConfigPath).empty());
        EXPECT_EQ(storedVersion(), "1.2.0");
    }
}

TEST_F(RollbackProgramTest, AnAwaitTimeoutThatIsNoNumberFailsBeforeDeleting) {
    release("1.2.0");
    release("1.1.0");
    list({"1.1.0", "1.2.0"});
    auto run = rollback("1.2.0", "--awaitTimeout '<unset>'");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("kelpforge.rollback.awaitTimeout"), std::string::npos) << run.err;
    EXPECT_TRUE(calls(kConfigPath).empty());
}

} // namespace
} // namespace kelpforge::e2e
