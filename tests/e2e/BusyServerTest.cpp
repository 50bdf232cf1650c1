// `apply` of many objects against servers that push back as real ones do: an in-flight limit
// answered 429, a server that never stops answering 429, a listen backlog too short for a burst.
#include "ApiServer.hpp"
#include "support/ProgramRunner.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>

namespace kelpforge::e2e {
namespace {

using testsupport::apiserver::Answer;
using testsupport::apiserver::ApiServer;
using testsupport::apiserver::Json;
using testsupport::apiserver::statusAnswer;

constexpr int kObjects = 500;

// One descriptor of `count` ConfigMaps, as a big recipe has.
std::string configMaps(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += "---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cm-" + std::to_string(i) +
                "\n  namespace: default\ndata:\n  value: \"" + std::to_string(i) + "\"\n";
    }
    return text;
}

class BusyServerTest : public testing::Test {
protected:
    support::ProgramRun apply(ApiServer& api, int objects, const std::string& settings = "") {
        runner_.write("many/kelpforge/manifest.json",
                      R"({"alveoli": [{"name": "many", "descriptors": [{"name": "all.yaml"}]}]})");
        runner_.write("many/kelpforge/kubernetes/all.yaml", configMaps(objects));
        return runner_.run("apply --from many --alveolus many --kubeconfig explicit "
                           "--kelpforge.kube.api " +
                           api.baseUrl() + " " + settings);
    }
    void expectAllStored(ApiServer& api, int objects) {
        int missing = 0;
        for (int i = 0; i < objects; ++i) {
            if (!api.store().find("v1", "ConfigMap", "default", "cm-" + std::to_string(i))) {
                ++missing;
            }
        }
        EXPECT_EQ(missing, 0);
    }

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
    std::set<std::pair<std::string, std::string>> refused, answered;
    int tooMany = 0;
    for (const auto& entry : api.journal()) {
        if (entry.status == 429) {
            ++tooMany;
            refused.emplace(entry.method, entry.path);
        } else {
            answered.emplace(entry.method, entry.path);
        }
        if (entry.method == "POST" && entry.status == 201) {
            ++created[Json::parse(entry.body)["metadata"]["name"].get<std::string>()];
        }
    }
    EXPECT_GT(tooMany, 0) << "the limit was never reached: nothing was tested";
    for (const auto& request : refused) {
        EXPECT_EQ(answered.count(request), 1U)
            << request.first << " " << request.second << " was refused and never sent again";
    }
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
    api.script("POST", "/api/v1/namespaces/default/configmaps", {busy}, true);

    auto run = apply(api, 1, "-Dkelpforge.kube.rateLimiter.window=20");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Can't create 'cm-0' (kind=configmaps) in namespace 'default'"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("429 (Too Many Requests) after 10 retries"), std::string::npos)
        << run.err;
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

    // A request left hanging would fail the run at this time-out rather than at the default.
    auto run = apply(api, kObjects, "--kelpforge.kube.http.timeout 20000");
    ASSERT_EQ(run.status, 0) << run.err;
    expectAllStored(api, kObjects);
}

} // namespace
} // namespace kelpforge::e2e
