/*
 * Checks how ApiPreloader learns URL templates from the server's resource lists and what happens
 * when a list cannot be had. Most tests resolve the address of an object through a client, which
 * triggers the discovery, and then look at the resulting URL, the learnt templates, the number of
 * requests and the log messages. Server answers are scripted before the client asks, since a group
 * version is asked for only once and its outcome, good or bad, is kept.
 */
#include "core/kube/ApiPreloader.hpp"

#include "core/kube/ResourceClientFixture.hpp"
#include "core/util/Errors.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kelpforge::core::kube {
namespace {

using namespace std::chrono_literals;

using json::Json;
using testing::object;
using testing::ResourceClientFixture;
using util::InvalidStateError;
namespace apiserver = ::kelpforge::testsupport::apiserver;

class ApiPreloaderTest : public ResourceClientFixture {
protected:
    // Waits for the discovery behind the address, so templates and request counts can be checked
    // right after it returns.
    std::string collection(KubeClient& kube, const Json& descriptor) {
        return kube.resolveAddress(descriptor).get(10s).collectionUrl;
    }
};

TEST_F(ApiPreloaderTest, learnsTemplatesFromTheCoreAndEachGroupVersionOnce) {
    auto kube = client();
    EXPECT_EQ(collection(*kube, object("apps/v1", "Deployment", "d", "web")),
              server_.baseUrl() + "/apis/apps/v1/namespaces/web/deployments");
    EXPECT_EQ(collection(*kube, object("apps/v1", "StatefulSet", "s", "web")),
              server_.baseUrl() + "/apis/apps/v1/namespaces/web/statefulsets");
    const auto& urls = registry_->get<ApiPreloader>()->getBaseUrls();
    // Nodes belong to no namespace, so their template has no placeholder, unlike that of config
    // maps.
    EXPECT_EQ(urls.find("nodes"), "/api/v1/nodes");
    EXPECT_EQ(urls.find("configmaps"), "/api/v1/namespaces/${namespace}/configmaps");
    // The main resource wins over the subresources of the same kind; a subresource served by
    // another group keeps that group.
    EXPECT_EQ(urls.find("deployments"), "/apis/apps/v1/namespaces/${namespace}/deployments");
    EXPECT_EQ(urls.find("scales"),
              "/apis/autoscaling/v1/namespaces/${namespace}/deployments/scale");
    EXPECT_EQ(requests("GET", "/api/v1"), 1u);
    EXPECT_EQ(requests("GET", "/apis/apps/v1"), 1u) << "a second object of apps/v1 asks nothing";
    // Keyed by kind only: an Event of events.k8s.io uses the events template of the core.
    collection(*kube, object("events.k8s.io/v1", "Event", "e", "web"));
    EXPECT_EQ(requests("GET", "/apis/events.k8s.io/v1"), 0u);
}

TEST_F(ApiPreloaderTest, sortsItemsAndUsesSingularNamesWhenNamesAreBlank) {
    // The entries are out of order on purpose. Sorting by name puts zebras before zebras/status
    // and a before b, and the first entry of a kind wins. The entry without a kind must be
    // skipped.
    server_.script("GET", "/apis/custom.example.com/v1",
                   {apiserver::Answer::json(200, Json::parse(R"({"kind": "APIResourceList",
          "groupVersion": "custom.example.com/v1", "resources": [
            {"name": "zebras/status", "kind": "Zebra", "namespaced": false},
            {"name": "zebras", "kind": "Zebra", "namespaced": false},
            {"name": " ", "singularName": "thing", "kind": "Thing", "namespaced": true},
            {"name": "b", "kind": "Dup"},
            {"name": "a", "kind": "Dup"},
            {"name": "nokind"}]})"))});
    auto kube = client();
    collection(*kube, object("custom.example.com/v1", "Thing", "t", "web"));
    const auto& urls = registry_->get<ApiPreloader>()->getBaseUrls();
    EXPECT_EQ(urls.find("zebras"), "/apis/custom.example.com/v1/zebras");
    // The key comes from the kind, Thing, in lower case with an s. The path uses the singular name
    // as it stands, because the name is blank.
    EXPECT_EQ(urls.find("things"), "/apis/custom.example.com/v1/namespaces/${namespace}/thing");
    // The entries give no "namespaced" member, and the template then has no namespace part.
    EXPECT_EQ(urls.find("dups"), "/apis/custom.example.com/v1/a");
    EXPECT_FALSE(urls.contains("nokinds"));
    // A missing kind taken as empty text would leave just the plural s as a key.
    EXPECT_FALSE(urls.contains("s"));
}

TEST_F(ApiPreloaderTest, notFoundWarnsOnceAndIsNotAskedAgain) {
    auto kube = client();
    // The second object shows that a 404 is remembered: it gets its default address without
    // another request or warning.
    for (const char* name : {"g1", "g2"}) {
        // Nothing learnt: the default mapping keeps the object's group.
        EXPECT_EQ(collection(*kube, object("missing.example.com/v1", "Gadget", name, "web")),
                  server_.baseUrl() + "/apis/missing.example.com/v1/namespaces/web/gadgets");
    }
    EXPECT_EQ(requests("GET", "/apis/missing.example.com/v1"), 1u);
    EXPECT_EQ(messages(logging::Level::WARNING),
              (std::vector<std::string>{"Didn't find apiVersion '" + server_.baseUrl() +
                                        "/apis/missing.example.com/v1', using default mapping"}));
}

TEST_F(ApiPreloaderTest, otherStatusIsLoggedAtFinestAndNothingIsLearnt) {
    // Unlike a 404, a 503 gives no warning, but the address still falls back to the default
    // mapping.
    server_.script("GET", "/apis/busy.example.com/v1", {apiserver::Answer::text(503, "try later")});
    auto kube = client();
    EXPECT_EQ(collection(*kube, object("busy.example.com/v1", "Gadget", "g", "web")),
              server_.baseUrl() + "/apis/busy.example.com/v1/namespaces/web/gadgets");
    auto finest = messages(logging::Level::FINEST);
    // The log entry holds the body of the answer on the line after the status.
    EXPECT_NE(std::find(finest.begin(), finest.end(),
                        "Can't get apiVersion '" + server_.baseUrl() +
                            "/apis/busy.example.com/v1', status=503\ntry later"),
              finest.end());
}

TEST_F(ApiPreloaderTest, aFailedDiscoveryFailsOnlyTheObjectsOfItsGroupVersion) {
    // The status is 200 but the body is not JSON, so this discovery fails instead of falling back
    // to the default mapping.
    server_.script("GET", "/apis/broken.example.com/v1", {apiserver::Answer::text(200, "<html>")});
    auto kube = client();
    // All three are requested before any is awaited, so the failure has its chance to disturb the
    // other two.
    auto broken = kube->resolveAddress(object("broken.example.com/v1", "Gadget", "g1", "web"));
    auto deployment = kube->resolveAddress(object("apps/v1", "Deployment", "d", "web"));
    auto core = kube->resolveAddress(object("v1", "ConfigMap", "c", "web"));
    try {
        broken.get(10s);
        FAIL() << "the object of the failed group version resolved";
    } catch (const InvalidStateError& e) {
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix and leaves the detail after the colon open.
        EXPECT_EQ(std::string(e.what()).rfind("Can't discover the resources of "
                                              "'/apis/broken.example.com/v1' for g1 (gadgets): ",
                                              0),
                  0u)
            << e.what();
        EXPECT_NE(e.cause(), nullptr) << "the discovery's failure is the cause";
    }
    EXPECT_EQ(deployment.get(10s).collectionUrl,
              server_.baseUrl() + "/apis/apps/v1/namespaces/web/deployments");
    EXPECT_EQ(core.get(10s).collectionUrl, server_.baseUrl() + "/api/v1/namespaces/web/configmaps");
    // Later objects: the same group version fails again without a request, others go on.
    EXPECT_THROW(
        kube->resolveAddress(object("broken.example.com/v1", "Gadget", "g2", "web")).get(10s),
        InvalidStateError);
    // A group version first asked for after the failure is still discovered normally.
    EXPECT_NO_THROW(kube->resolveAddress(object("batch/v1", "Job", "j", "web")).get(10s));
    EXPECT_EQ(requests("GET", "/apis/broken.example.com/v1"), 1u);
    EXPECT_EQ(messages(logging::Level::SEVERE).size(), 1u) << "logged once, when it failed";
    // Disposal reports the failure again, so the count goes from one to two.
    closeRegistry();
    EXPECT_EQ(messages(logging::Level::SEVERE).size(), 2u) << "and once at disposal";
}

TEST_F(ApiPreloaderTest, aFailedCoreDiscoveryFailsTheObjectsThatNeedIt) {
    // An array that is never closed, again with status 200, makes the discovery of the core itself
    // fail.
    server_.script("GET", "/api/v1", {apiserver::Answer::text(200, "[")});
    auto kube = client();
    EXPECT_THROW(kube->resolveAddress(object("v1", "ConfigMap", "c", "web")).get(10s),
                 InvalidStateError);
    EXPECT_EQ(requests("GET", "/api/v1"), 1u);
}

TEST_F(ApiPreloaderTest, dryRunAnswersTeachNothing) {
    // In a dry run the address still resolves, but no request reaches the server, so the journal
    // and the templates both stay empty.
    auto kube = client({{"kelpforge.kube.dryRun", "true"}});
    collection(*kube, object("apps/v1", "Deployment", "d", "web"));
    EXPECT_EQ(registry_->get<ApiPreloader>()->getBaseUrls().size(), 0u);
    EXPECT_EQ(server_.journalSize(), 0u);
}

TEST_F(ApiPreloaderTest, disposalWaitsAtMostItsBoundThenLogsSevere) {
    // Longer than both the 200 ms bound and the 2 s limit checked below, so the answer cannot
    // arrive in time to make disposal look quick.
    server_.setLatency(3s);
    auto& run = registry();
    {
        // Built directly and not through the registry, to give it a short bound of its own. The
        // block ends its life before the late answer arrives.
        ApiPreloader preloader(run, 200ms);
        preloader.init();
        auto started = std::chrono::steady_clock::now();
        preloader.destroy();
        // The limit is well above 200 ms to tolerate a slow machine, yet below the 3 s that
        // waiting for the answer would take.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    }
    auto severe = messages(logging::Level::SEVERE);
    ASSERT_EQ(severe.size(), 1u);
    EXPECT_EQ(severe[0], "The API discovery was still pending at disposal: Timed out after 200 ms");
    // Nothing was cancelled: the answer still arrives after the cache is gone.
    auto answered = [&] {
        auto finest = messages(logging::Level::FINEST);
        return std::find(finest.begin(), finest.end(),
                         "Fetched " + server_.baseUrl() + "/api/v1, status=200") != finest.end();
    };
    // Polls for up to 100 * 50 ms = 5 s, which leaves room for the 3 s latency, and stops as soon
    // as the message is logged.
    for (int i = 0; i < 100 && !answered(); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(answered());
    server_.setLatency(0ms);
}

} // namespace
} // namespace kelpforge::core::kube
