/*
 * Tests the timing of two client operations against the scripted server of ResourceClientFixture:
 * how a wait for deletion ends and how many reads it sends, and whether one apply call works on
 * many objects at once. The wait runs through a table of scripted answers, while the apply gets
 * sixty objects of which half are seeded. Both are judged by the requests the server recorded, so
 * answers, seeds and latency must be in place before the client is called.
 */
#include "core/kube/KubeClient.hpp"

#include "core/kube/ResourceClientFixture.hpp"
#include "core/util/Errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kelpforge::core::kube {
namespace {

using namespace std::chrono_literals;

using json::Json;
using testing::ResourceClientFixture;
using testing::apiserver::Answer;

const std::string kPath = "/api/v1/namespaces/default/configmaps/web";
const std::string kObject =
    R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"web"},"data":{}})";

struct WaitCase {
    std::string name;
    std::vector<Answer> answers; // the last one repeats
    bool gone;
    // The position of the 404 in answers, such as 3 for goneOnTheThirdPoll, or all 5 polls when no
    // 404 comes in time.
    size_t reads; // reads sent, also after the wait ended
};

// Five polls 100ms apart take about half a second, so with this delay the polls run out before the
// first answer arrives.
Answer late() {
    Answer answer = Answer::text(200, "{}");
    answer.delay = 2s;
    return answer;
}

class KubeClientDeletionWaitConcurrencyTest : public ResourceClientFixture,
                                              public ::testing::WithParamInterface<WaitCase> {};

TEST_P(KubeClientDeletionWaitConcurrencyTest, endsAsGoneOnlyOn404WithinThePolls) {
    const auto& c = GetParam();
    server_.script("GET", kPath, c.answers, true);
    auto kube = client();
    // Polls far apart compared with an answer, also under the sanitizers.
    kube->setWaits({100ms, 5});
    auto wait = kube->awaitDeletion(Json::parse(kObject));
    if (c.gone) {
        EXPECT_NO_THROW(wait.get(10s));
    } else {
        try {
            wait.get(10s);
            FAIL() << "the wait ended as gone";
        } catch (const util::InvalidArgumentError& e) {
            // The 30s is fixed text: the waits set above add up to only about half a second.
            EXPECT_EQ(std::string(e.what()), "Resource was not deleted in 30s: {\"name\":\"web\"}");
        }
    }
    // Reads may overlap, so a read can start before the answer that ends the wait arrives; after
    // the end, nothing more is read.
    size_t reads = requests("GET", kPath);
    EXPECT_GE(reads, c.reads);
    EXPECT_LE(reads, c.reads + 1);
    // Three poll intervals, long enough for a poll still scheduled after the end to show up in the
    // count.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(requests("GET", kPath), reads);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KubeClientDeletionWaitConcurrencyTest,
    ::testing::Values(
        WaitCase{"goneAtOnce", {Answer::text(404, "{}")}, true, 1},
        WaitCase{"goneOnTheThirdPoll",
                 {Answer::text(200, "{}"), Answer::text(200, "{}"), Answer::text(404, "{}")},
                 true,
                 3},
        WaitCase{"goneOnTheLastPoll",
                 {Answer::text(200, "{}"), Answer::text(200, "{}"), Answer::text(200, "{}"),
                  Answer::text(200, "{}"), Answer::text(404, "{}")},
                 true,
                 5},
        WaitCase{"refusalsArePolls", {Answer::text(403, "no"), Answer::text(404, "{}")}, true, 2},
        WaitCase{"serverErrorsArePolls", {Answer::text(503, "busy")}, false, 5},
        WaitCase{"stayingPresent", {Answer::text(200, "{}")}, false, 5},
        WaitCase{"neverAnswering", {late()}, false, 5}),
    [](const auto& info) { return info.param.name; });

class KubeClientApplyConcurrencyTest : public ResourceClientFixture {};

// Even numbers are seeded with v 0 and odd ones are absent, so the call mixes 30 updates with 30
// creations. All sixty must end with v 1, and exactly 30 POSTs show that no seeded object was
// created a second time.
TEST_F(KubeClientApplyConcurrencyTest, appliesManyObjectsAtOnce) {
    // Keeps each request open long enough for others to overlap it; with instant answers the
    // inFlight check could miss concurrency.
    server_.setLatency(5ms);
    std::string text;
    for (int i = 0; i < 60; ++i) {
        if (i % 2 == 0) {
            server_.seed(
                Json::parse(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c)" +
                            std::to_string(i) + R"(","namespace":"default"},"data":{"v":"0"}})"));
        }
        text += "---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c" + std::to_string(i) +
                "\ndata:\n  v: \"1\"\n";
    }
    auto kube = client();
    auto responses = kube->apply(text, "yaml", {{"kelpforge.timestamp", "1"}}).get(30s);
    ASSERT_EQ(responses.size(), 60u);
    int inFlight = 0;
    for (const auto& e : server_.journal()) {
        inFlight = std::max(inFlight, e.inFlight);
    }
    EXPECT_GT(inFlight, 1) << "the objects went one after the other";
    for (int i = 0; i < 60; ++i) {
        auto live = server_.store().find("v1", "ConfigMap", "default", "c" + std::to_string(i));
        ASSERT_TRUE(live) << i;
        EXPECT_EQ((*live)["data"]["v"], "1") << i;
    }
    EXPECT_EQ(requests("POST", "/api/v1/namespaces/default/configmaps"), 30u);
}

} // namespace
} // namespace kelpforge::core::kube
