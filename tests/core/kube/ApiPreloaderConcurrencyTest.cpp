/*
 * Resolves eight addresses from eight threads against a slow test server, half of them in each of
 * two new group versions. The request counts must show a single discovery for the core and for
 * each group version, and the journal must show that discoveries overlapped.
 */
#include "core/kube/ApiPreloader.hpp"

#include "core/kube/ResourceClientFixture.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kelpforge::core::kube {
namespace {

using namespace std::chrono_literals;

using lang::Future;
using testing::object;
using testing::ResourceClientFixture;

class ApiPreloaderConcurrencyTest : public ResourceClientFixture {};

TEST_F(ApiPreloaderConcurrencyTest, objectsOfANewGroupVersionShareOneDiscovery) {
    defineCustomKind("example.com", "Widget", "widgets");
    defineCustomKind("other.example.com", "Gizmo", "gizmos");
    // Keeps each request open long enough for the threads to meet while discovery is still
    // pending.
    server_.setLatency(200ms);
    auto kube = client();
    constexpr int kThreads = 8;
    // Sized beforehand, so each thread assigns its own element and the vector never reallocates.
    std::vector<Future<KubeClient::Address>> addresses(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing it.
        threads.emplace_back([&, i] {
            auto descriptor =
                i % 2 == 0
                    ? object("example.com/v1", "Widget", "w" + std::to_string(i), "web")
                    : object("other.example.com/v1", "Gizmo", "g" + std::to_string(i), "web");
            addresses[i] = kube->resolveAddress(descriptor);
        });
    }
    for (auto& thread : threads) {
        // The futures may be read only after their writers have finished.
        thread.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(addresses[i].get(10s).collectionUrl,
                  server_.baseUrl() + (i % 2 == 0
                                           ? "/apis/example.com/v1/namespaces/web/widgets"
                                           : "/apis/other.example.com/v1/namespaces/web/gizmos"));
    }
    EXPECT_EQ(requests("GET", "/api/v1"), 1u);
    EXPECT_EQ(requests("GET", "/apis/example.com/v1"), 1u);
    EXPECT_EQ(requests("GET", "/apis/other.example.com/v1"), 1u);
    auto journal = server_.journal();
    int most = 0;
    for (const auto& entry : journal) {
        most = std::max(most, entry.inFlight);
    }
    EXPECT_GE(most, 2) << "the discoveries ran at the same time";
    server_.setLatency(0ms);
}

} // namespace
} // namespace kelpforge::core::kube
