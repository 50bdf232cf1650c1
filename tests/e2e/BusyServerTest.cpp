// `apply` of many objects against servers that push back as real ones do: an in-flight limit
// answered 429, a server that never stops answering 429, a listen backlog too short for a burst.
#include "ApiServer.hpp"
#include "support/LoopbackSockets.hpp"
#include "support/ProgramRunner.hpp"
#include "support/TlsFixtures.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the proxy
// inherits the environment of the test process.
extern char** environ;

namespace kelpforge::e2e {
namespace {

using testsupport::apiserver::Answer;
using testsupport::apiserver::ApiServer;
using testsupport::apiserver::Json;
using testsupport::apiserver::statusAnswer;

// Far above the in-flight limit of 20 and the backlog of 5 set below, and the base of the exact
// request count in the HTTP/2 test.
constexpr int kObjects = 500;

// One descriptor of `count` ConfigMaps, as a big recipe has.
std::string configMaps(int count) {
    // Each document opens with its own separator, so the pieces join into one multi-document YAML.
    // The value is quoted because ConfigMap data must be strings: a bare 7 would be read as a
    // number. Names run from cm-0 to cm-(count - 1), the same range expectAllStored looks up.
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += "---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cm-" + std::to_string(i) +
                "\n  namespace: default\ndata:\n  value: \"" + std::to_string(i) + "\"\n";
    }
    return text;
}

class BusyServerTest : public testing::Test {
protected:
    // For tests that talk to the API server directly. The settings are appended as raw
    // command-line text, hence the space before them.
    support::ProgramRun apply(ApiServer& api, int objects, const std::string& settings = "") {
        return apply(api.baseUrl(), objects, "--kubeconfig explicit " + settings);
    }
    support::ProgramRun apply(const std::string& server, int objects, const std::string& settings) {
        // The recipe has to be on disk before the run. The descriptor name in the manifest must
        // match the file written under kubernetes/.
        runner_.write("many/kelpforge/manifest.json",
                      R"({"alveoli": [{"name": "many", "descriptors": [{"name": "all.yaml"}]}]})");
        runner_.write("many/kelpforge/kubernetes/all.yaml", configMaps(objects));
        return runner_.run("apply --from many --alveolus many --kelpforge.kube.api " + server +
                           " " + settings);
    }
    // Counts the gaps and asserts once, so a broken run reports one number instead of up to 500
    // failures. It proves presence only; an object created twice passes here.
    void expectAllStored(ApiServer& api, int objects) {
        int missing = 0;
        for (int i = 0; i < objects; ++i) {
            if (!api.store().find("v1", "ConfigMap", "default", "cm-" + std::to_string(i))) {
                ++missing;
            }
        }
        EXPECT_EQ(missing, 0);
    }

    // current_test_info() is null outside a running test. It is usable here because gtest builds a
    // new fixture for each test, while that test is current.
    support::ProgramRunner runner_{testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(BusyServerTest, RefusedRequestsAreRetriedUntilEveryObjectIsStoredOnce) {
    ApiServer::Options options;
    options.maxInFlight = 20;
    options.latency = std::chrono::milliseconds(5);
    ApiServer api(options);

    auto run = apply(api, kObjects);
    ASSERT_EQ(run.status, 0) << run.err;
    expectAllStored(api, kObjects);

    std::map<std::string, int> created; // per object, the creations that succeeded
    // Keyed by method and path. Creations all go to the collection path, so they fold into a
    // single pair here; what happened to each created object is shown by the map above and by
    // expectAllStored.
    std::set<std::pair<std::string, std::string>> refused, answered;
    int tooMany = 0;
    for (const auto& entry : api.journal()) {
        // Any status but 429 counts as an answer, even another error.
        if (entry.status == 429) {
            ++tooMany;
            refused.emplace(entry.method, entry.path);
        } else {
            answered.emplace(entry.method, entry.path);
        }
        // The path of a creation does not carry the object's name, so it is read from the request
        // body. A new key starts at 0, so the first success makes it 1.
        if (entry.method == "POST" && entry.status == 201) {
            ++created[Json::parse(entry.body)["metadata"]["name"].get<std::string>()];
        }
    }
    EXPECT_GT(tooMany, 0) << "the limit was never reached: nothing was tested";
    for (const auto& request : refused) {
        EXPECT_EQ(answered.count(request), 1U)
            << request.first << " " << request.second << " was refused and never sent again";
    }
    // Counts objects, not surplus creations: one object created three times adds 1.
    int twice = 0;
    for (const auto& [name, count] : created) {
        twice += count > 1 ? 1 : 0;
    }
    EXPECT_EQ(twice, 0);
}

TEST_F(BusyServerTest, ServerThatKeepsRefusingEndsTheRunNamingTheObject) {
    ApiServer api;
    // No Retry-After: the back-off is the limiter's window, kept short here.
    Answer busy =
        statusAnswer(429, "TooManyRequests", "Too many requests, please try again later.");
    // This one scripted answer has to serve every POST of the run, the first and all the retries.
    api.script("POST", "/api/v1/namespaces/default/configmaps", {busy}, true);

    // A single object keeps the POST count below exact; each further object would bring its own
    // attempts.
    auto run = apply(api, 1, "-Dkelpforge.kube.rateLimiter.window=20");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Can't create 'cm-0' (kind=configmaps) in namespace 'default'"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("429 (Too Many Requests) after 10 retries"), std::string::npos)
        << run.err;
    // Only creations are counted, since the journal can hold other requests of the run as well.
    int posts = 0;
    for (const auto& entry : api.journal()) {
        posts += entry.method == "POST" ? 1 : 0;
    }
    EXPECT_EQ(posts, 11); // the first attempt and ten retries
}

TEST_F(BusyServerTest, ShortListenBacklogDoesNotLeaveRequestsHanging) {
    ApiServer::Options options;
    options.listenBacklog = 5;
    ApiServer api(options);

    // A request left hanging fails the run at the default time-out. A shorter one failed on a
    // loaded machine: a connection refused by the full backlog waits out the SYN back-off (1, 3,
    // 7, 15, 31 s), which is slow, not hanging.
    auto run = apply(api, kObjects);
    ASSERT_EQ(run.status, 0) << run.err;
    expectAllStored(api, kObjects);
}

// The API server behind nghttpx, as real servers speak: HTTP/2 over TLS, every request of the run a
// stream of one connection.
TEST_F(BusyServerTest, ManyObjectsGoAsStreamsOfOneHttp2Connection) {
    const char* binary = "/usr/sbin/nghttpx";
    // posix_spawn takes a path and does not search PATH, so this exact location is what counts.
    // The check comes before anything is started, so skipping leaves nothing to clean up.
    if (!std::filesystem::exists(binary)) {
        GTEST_SKIP() << "nghttpx is not installed (package nghttp2-proxy)";
    }
    ApiServer api;
    const auto& tls = support::TlsFixtures::get();
    // The port is picked here rather than by the proxy because both its front end and the
    // kubeconfig must name it.
    int port = support::closedPort();
    std::filesystem::path log = runner_.home() / "access.log";
    // These strings are named locals because argv only borrows their c_str() pointers; temporaries
    // would be gone before the spawn.
    std::string frontend = "--frontend=127.0.0.1," + std::to_string(port);
    std::string backend = "--backend=127.0.0.1," + std::to_string(api.port());
    std::string access = "--accesslog-file=" + log.string();
    std::string key = tls.path("server.key").string();
    std::string certificate = tls.path("server.pem").string();
    // No configuration file but these arguments: the package's own sets a plain front end.
    std::vector<const char*> argv{binary,
                                  "--conf=/dev/null",
                                  frontend.c_str(),
                                  backend.c_str(),
                                  access.c_str(),
                                  "--accesslog-format=$alpn $remote_port $status",
                                  "--errorlog-file=/dev/null",
                                  key.c_str(),
                                  certificate.c_str(),
                                  nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Applied in the child only: the proxy's output is dropped while the test keeps its own
    // streams.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t proxy = 0;
    // posix_spawn returns the error number itself, 0 meaning success. The const_cast only
    // satisfies its C signature.
    ASSERT_EQ(posix_spawn(&proxy, binary, &actions, nullptr, const_cast<char* const*>(argv.data()),
                          environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    // The spawn returns before the proxy listens, so connections are tried every 10 ms, 500 times,
    // or about 5 s of waiting. If it never comes up, the loop just ends and the run below fails.
    // The probe sends no request, so it adds nothing to the request count.
    for (int i = 0; i < 500; ++i) {
        int fd = support::connectLoopback(port);
        if (fd >= 0) {
            ::close(fd);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // JSON is accepted where YAML is expected. The CA file lets the client verify the proxy's
    // certificate, and the user entry is empty because no credentials are needed.
    std::string config =
        "{\"apiVersion\": \"v1\", \"kind\": \"Config\", \"current-context\": \"c\","
        " \"clusters\": [{\"name\": \"c\", \"cluster\": {\"server\": "
        "\"https://127.0.0.1:" +
        std::to_string(port) + "\", \"certificate-authority\": \"" + tls.path("ca.pem").string() +
        "\"}}], \"contexts\": [{\"name\": \"c\", \"context\": {\"cluster\": "
        "\"c\", \"user\": \"u\"}}], \"users\": [{\"name\": \"u\", \"user\": {}}]}";
    auto kubeconfig = runner_.write("kubeconfig.json", config);

    auto run = apply("https://127.0.0.1:" + std::to_string(port), kObjects,
                     "--kubeconfig " + kubeconfig.string());
    ::kill(proxy, SIGTERM);
    ::waitpid(proxy, nullptr, 0);
    // Checked only after the proxy is stopped and reaped: a failing ASSERT leaves the test at once
    // and would otherwise leave the process running. The wait also comes before its log is read.
    ASSERT_EQ(run.status, 0) << run.err;
    expectAllStored(api, kObjects);

    std::ifstream lines(log);
    std::set<std::string> protocols, connections;
    int requests = 0;
    // Each line holds the three fields of the access log format, such as "h2 51234 201". All
    // clients share the loopback address, so the remote port tells connections apart. A missing
    // log yields no lines, and the count below fails.
    for (std::string protocol, remotePort, status; lines >> protocol >> remotePort >> status;) {
        protocols.insert(protocol);
        connections.insert(remotePort);
        ++requests;
    }
    // With 500 objects this is 1001. The match is exact, so a request sent twice fails the test
    // just as a lost one does.
    EXPECT_EQ(requests, 2 * kObjects + 1); // discovery, then a read and a creation per object
    EXPECT_EQ(protocols, std::set<std::string>{"h2"});
    EXPECT_EQ(connections.size(), 1U);
}

} // namespace
} // namespace kelpforge::e2e
