// Recipes, bundles and repositories made to do harm, run through the program as a user runs it:
// each run ends, in bounded time and memory, with exit status 1 (or the signal's status) and a
// message naming what is wrong.
#include "ApiServer.hpp"
#include "e2e/Sweep.hpp"
#include "support/LoopbackServer.hpp"
#include "support/LoopbackSockets.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kelpforge::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::apiserver::ApiServer;

constexpr const char* kPython = "/usr/bin/python3";
const char kConfig[] = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: config\n"
                       "  namespace: default\ndata:\n  mode: \"{{mode:-plain}}\"\n";

std::string name() {
    return testing::UnitTest::GetInstance()->current_test_info()->name();
}

// --- dependency cycles

struct CycleCase {
    const char* name;
    const char* manifest;
    const char* message;
};

class CycleTest : public testing::TestWithParam<CycleCase> {};

TEST_P(CycleTest, FailsBeforeAnyRequestOrLineNamingTheCycle) {
    ApiServer api;
    support::ProgramRunner runner(GetParam().name);
    runner.write("stack/kelpforge/manifest.json", GetParam().manifest);
    runner.write("stack/kelpforge/kubernetes/config.yaml", kConfig);
    size_t before = api.journalSize();
    auto run = sweep::bounded(runner, "apply --from stack --alveolus a0 --kubeconfig explicit "
                                      "--kelpforge.kube.api " +
                                          api.baseUrl());
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
    EXPECT_EQ(api.journalSize(), before);
    EXPECT_EQ(run.out.find("Deploying"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Recipes, CycleTest,
    testing::Values(CycleCase{"twoAlveoli",
                              R"({"alveoli":[{"name":"a0","dependencies":[{"name":"a1"}],
                                  "descriptors":[{"name":"config.yaml"}]},
                                  {"name":"a1","dependencies":[{"name":"a0"}]}]})",
                              "Dependency cycle: a0 -> a1 -> a0"},
                    CycleCase{"itself",
                              R"({"alveoli":[{"name":"a0","dependencies":[{"name":"a0"}],
                                  "descriptors":[{"name":"config.yaml"}]}]})",
                              "Dependency cycle: a0 -> a0"}),
    [](const testing::TestParamInfo<CycleCase>& info) { return std::string(info.param.name); });

// --- scripts

class EndlessScriptTest : public testing::Test {
protected:
    void SetUp() override {
        runner_.write("stack/kelpforge/manifest.json",
                      R"({"alveoli":[{"name":"a0","interpolateDescriptors":true,
                          "descriptors":[{"name":"config.yaml"}]}]})");
        runner_.write("stack/kelpforge/kubernetes/config.yaml",
                      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: config\ndata:\n"
                      "  spin: \"{{jsr223:for (;;) { try { while (true); } catch (e) { } } }}\"\n");
    }
    support::ProgramRunner runner_{name()};
};

TEST_F(EndlessScriptTest, EndsAtItsTimeOut) {
    auto run = sweep::bounded(runner_, "process --from stack --alveolus a0 "
                                       "-Dkelpforge.scripts.timeout=300");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("The script ran longer than 300 ms and was stopped "
                           "(kelpforge.scripts.timeout)"),
              std::string::npos)
        << run.err;
}

TEST_F(EndlessScriptTest, EndsOnSigtermWithItsStatus) {
    // The script could run a minute; SIGTERM comes after one second. --foreground: timeout
    // otherwise signals its process group too, and a second signal ends the run at once.
    auto run = runner_.run("process --from stack --alveolus a0 -Dkelpforge.scripts.timeout=60000",
                           "timeout -k 10 30 timeout --foreground --preserve-status -s TERM 1");
    EXPECT_EQ(run.status, 143) << run.err;
    EXPECT_NE(run.err.find("Execution interrupted"), std::string::npos) << run.err;
}

// --- zip bombs

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedAddresses = true;
#else
constexpr bool kSanitizedAddresses = false;
#endif

TEST(ZipBombTest, IsRefusedNamingBundleAndEntryWithinBoundedMemory) {
    if (::access(kPython, X_OK) != 0) {
        GTEST_SKIP() << kPython << " is needed to write the archive";
    }
    support::ProgramRunner runner(name());
    runner.write("make.py",
                 "import zipfile\n"
                 "with zipfile.ZipFile('bomb.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                 "    z.writestr('kelpforge/manifest.json', '{\"alveoli\":[{\"name\":"
                 "\"a0\",\"descriptors\":[{\"name\":\"bomb.yaml\"}]}]}')\n"
                 "    z.writestr('kelpforge/kubernetes/bomb.yaml', 'a' * (200 << 20))\n");
    ASSERT_EQ(
        0, std::system(("cd '" + runner.home().string() + "' && " + kPython + " make.py").c_str()));
    ASSERT_LT(fs::file_size(runner.home() / "bomb.zip"), 1U << 20);
    // 2 GB of address space: enough for any honest run, far below what expanding it took.
    // AddressSanitizer reserves terabytes of shadow memory up front, so its builds run unlimited.
    std::string limit = kSanitizedAddresses ? "" : "prlimit --as=2147483648 ";
    auto run = runner.run("process --from bomb.zip --alveolus a0",
                          limit + "timeout -k 5 " + std::to_string(sweep::kBoundSeconds));
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("'kelpforge/kubernetes/bomb.yaml' of the bundle bomb.zip expands past "
                           "the limit of 67108864 bytes for one file "
                           "(kelpforge.archive.maxEntrySize)"),
              std::string::npos)
        << run.err;
}

// --- repositories

// A repository that answers every request with `answer`, then sends nothing more until it stops
// (a stall) when `stall` is set, else closes.
class RepositoryStandIn {
public:
    RepositoryStandIn(std::string answer, bool stall) {
        port_ = listener_.start([answer, stall](int fd, const std::atomic<bool>& stopping) {
            support::Stream stream(fd, nullptr, stopping);
            (void)stream.readHead();
            stream.writeAll(answer);
            while (stall && !stopping) {
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    // The base URL, with user information that must never be shown.
    std::string base() const {
        return "http://user:s3cret@127.0.0.1:" + std::to_string(port_) + "/repo";
    }
    std::string shown() const { return "127.0.0.1:" + std::to_string(port_) + "/repo"; }

private:
    support::LoopbackListener listener_;
    int port_ = 0;
};

std::string ok(const std::string& body, size_t announced = 0) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " +
           std::to_string(announced != 0 ? announced : body.size()) + "\r\n\r\n" + body;
}

TEST(StalledRepositoryTest, EndsAtTheStallTimeOutNamingTheUrl) {
    RepositoryStandIn repository(ok("<metadata><versioning>", 5000), true);
    support::ProgramRunner runner(name());
    auto run =
        sweep::bounded(runner, "versions --group g --artifact a "
                               "--kelpforge.maven.repositories.release " +
                                   repository.base() + " -Dkelpforge.maven.http.stallTimeout=500");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(repository.shown() + "/g/a/maven-metadata.xml failed: nothing "
                                                "received for 500 ms"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << run.err;
}

// Every file under the home folder whose name ends with ".part".
std::vector<std::string> partFiles(const fs::path& home) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        if (entry.path().filename().string().ends_with(".part")) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

// A download that stalls mid-body, ended by SIGTERM or by the stall time-out.
TEST(InterruptedDownloadTest, LeavesNoPartFileInTheRepository) {
    RepositoryStandIn repository(ok(std::string(1000, 'x'), 100000), true);
    for (bool signalled : {true, false}) {
        SCOPED_TRACE(signalled ? "SIGTERM" : "stall time-out");
        support::ProgramRunner runner(signalled ? "signalled" : "stalled");
        auto run = runner.run(
            "process --from g:a:1:zip --alveolus x "
            "--kelpforge.maven.repositories.release " +
                repository.base() +
                " --kelpforge.maven.repositories.downloads.enabled true"
                " -Dkelpforge.maven.http.stallTimeout=" +
                (signalled ? "60000" : "500"),
            // The interrupted run leaves its download unanswered on purpose; leak checking would
            // report that abandoned work, not a fault, so it is off for that run alone.
            signalled ? "env ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 timeout -k 10 30 "
                        "timeout --foreground --preserve-status -s TERM 2"
                      : "timeout -k 10 30");
        EXPECT_EQ(run.status, signalled ? 143 : 1) << run.err;
        EXPECT_TRUE(fs::exists(runner.home() / ".m2/repository/g/a/1")) << run.err;
        EXPECT_EQ(partFiles(runner.home()), std::vector<std::string>{});
    }
}

struct MetadataCase {
    const char* name;
    std::string body;
    const char* reason;
};

class UnreadableMetadataTest : public testing::TestWithParam<MetadataCase> {};

TEST_P(UnreadableMetadataTest, FailsTheCommandNamingUrlAndReason) {
    RepositoryStandIn repository(ok(GetParam().body), false);
    support::ProgramRunner runner(GetParam().name);
    auto run = sweep::bounded(runner, "versions --group g --artifact a "
                                      "--kelpforge.maven.repositories.release " +
                                          repository.base());
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("Can't read the versions at http://***@" + repository.shown() +
                           "/g/a/maven-metadata.xml: " + GetParam().reason),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out.find("Available version"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Repositories, UnreadableMetadataTest,
    testing::Values(
        MetadataCase{"binary", std::string("\x89PNG\r\n\x1a\n\0\0", 10), "it is no XML"},
        MetadataCase{"html", "<!DOCTYPE html><html><head><meta charset=utf-8></head></html>",
                     "it is no XML"},
        MetadataCase{"otherXml", "<html><body>Not found</body></html>",
                     "it is no Maven metadata: its root element is <html>"},
        MetadataCase{"empty", "", "it is no XML"}),
    [](const testing::TestParamInfo<MetadataCase>& info) { return std::string(info.param.name); });

// --- downloaded bundles

struct DownloadedCase {
    const char* name;
    const char* placeholder; // in the downloaded bundle's manifest
    const char* refusal;
};

void PrintTo(const DownloadedCase& c, std::ostream* out) {
    *out << c.name;
}

class DownloadedManifestTest : public testing::TestWithParam<DownloadedCase> {};

// The bundle g:a:1:zip, served by a repository, names the placeholder in its own manifest: the
// run is refused before anything reaches a label or the cluster.
TEST_P(DownloadedManifestTest, IsRefusedWhatALocalRecipeMayRead) {
    if (::access(kPython, X_OK) != 0) {
        GTEST_SKIP() << kPython << " is needed to write the archive";
    }
    const auto& c = GetParam();
    support::ProgramRunner runner(c.name);
    runner.write("manifest.json", std::string(R"({"alveoli":[{"name":"x","version":")") +
                                      c.placeholder +
                                      R"(","descriptors":[{"name":"config.yaml"}]}]})");
    runner.write("config.yaml", kConfig);
    runner.write(".m2/settings.xml", "<settings><servers><server><id>corp</id><username>u"
                                     "</username><password>maven-pw</password></server>"
                                     "</servers></settings>");
    runner.write("make.py", "import zipfile\n"
                            "with zipfile.ZipFile('a-1.zip', 'w') as z:\n"
                            "    z.write('manifest.json', 'kelpforge/manifest.json')\n"
                            "    z.write('config.yaml', 'kelpforge/kubernetes/config.yaml')\n");
    ASSERT_EQ(
        0, std::system(("cd '" + runner.home().string() + "' && " + kPython + " make.py").c_str()));
    std::string archive = support::TemporaryFolder::read(runner.home() / "a-1.zip");
    support::LoopbackServer repository;
    repository.handle([&](const support::LoopbackServer::Request& request) {
        support::LoopbackServer::Answer answer;
        if (request.path == "/repo/g/a/1/a-1.zip") {
            answer.body = archive;
        } else {
            answer.status = 404;
        }
        return answer;
    });
    auto run = sweep::bounded(runner,
                              "process --from g:a:1:zip --alveolus x "
                              "--kelpforge.maven.repositories.release " +
                                  repository.url("/repo") +
                                  " --kelpforge.maven.repositories.downloads.enabled "
                                  "true --kelpforge.kube.token cluster-token",
                              "KELPFORGE_KUBE_PROXY_PASSWORD=proxy-pw");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("downloaded bundle 'g:a:1:zip'"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
    for (const char* secret : {"maven-pw", "cluster-token", "proxy-pw", "root:x:"}) {
        EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
        EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bundles, DownloadedManifestTest,
    testing::Values(
        DownloadedCase{"script", "{{jsr223:'1.0.0'}}", "may not run scripts (jsr223:)"},
        DownloadedCase{"mavenPassword", "{{kelpforge-maven-server-password:corp}}",
                       "may not read Maven server credentials"},
        DownloadedCase{"fileOutside", "{{kelpforge-inline-file:/etc/passwd}}",
                       "may only read files under the working directory"},
        DownloadedCase{"clusterToken", "{{kelpforge.kube.token}}",
                       "may not read a credential setting"},
        DownloadedCase{"proxyPasswordInTheEnvironment", "{{KELPFORGE_KUBE_PROXY_PASSWORD}}",
                       "may not read a credential setting"},
        DownloadedCase{"serviceAccountSecret",
                       "{{kubernetes.default.serviceaccount.default.secrets.default.data.token.1}}",
                       "may not read the cluster's Secrets"}),
    [](const testing::TestParamInfo<DownloadedCase>& info) {
        return std::string(info.param.name);
    });

} // namespace
} // namespace kelpforge::e2e
