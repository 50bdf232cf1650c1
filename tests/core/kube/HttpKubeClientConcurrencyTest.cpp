/*
 * Checks that one HttpKubeClient can be used by many threads at once. The test writes process
 * settings, starts a registry with the real services plus a Counter that observes request events,
 * and lets each thread fetch the client and queue its GET requests before waiting for the answers.
 * The responses, the events and the server's journal are then counted separately and must agree.
 */
#include "ApiServer.hpp"
#include "Echo.hpp"
#include "core/configuration/process/ProcessSettings.hpp"
#include "core/event/OnKubeRequest.hpp"
#include "core/http/Registrations.hpp"
#include "core/kube/HttpKubeClient.hpp"
#include "core/kube/Registrations.hpp"
#include "core/lang/placeholder/Registrations.hpp"
#include "core/service/Registrations.hpp"
#include "core/service/Registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kelpforge::core::kube {
namespace {

using configuration::ProcessSettings;
using namespace std::chrono_literals;

// Counts the request events that carry an Authorization header, so a request prepared without the
// token is missing from the total. The counter is atomic because events may come from several
// threads at once.
struct Counter {
    std::atomic<int> events{0};
    void on(const event::OnKubeRequest& e) {
        if (e.request && e.request->headers().contains("Authorization")) {
            ++events;
        }
    }
};

// Many threads send through the one connection at once, the first of them setting it up while
// the others wait: every request is prepared with the shared, fixed set-up state and fires its
// event once.
TEST(HttpKubeClientConcurrencyTest, ParallelRequestsShareTheConnection) {
    testsupport::apiserver::ApiServer api(testsupport::apiserver::echoing());
    const std::vector<std::pair<std::string, std::string>> settings = {
        {"kubeconfig", "explicit"},
        {"kelpforge.kube.api", api.baseUrl()},
        {"kelpforge.kube.token", "t"},
        {"kelpforge.httpclient.threads", "4"}};
    for (const auto& [key, value] : settings) {
        ProcessSettings::set(key, value);
    }
    auto table = service::registrations();
    for (auto& row : lang::placeholder::registrations()) {
        table.push_back(std::move(row));
    }
    for (auto& row : http::registrations()) {
        table.push_back(row);
    }
    for (auto& row : kube::registrations()) {
        table.push_back(row);
    }
    table.push_back(service::registration::observes(
        service::registration::shared<Counter>("test.Counter"), &Counter::on));
    service::Registry registry(std::move(table));
    registry.start();
    // The settings are process-wide, so they are withdrawn before the threads start. The first
    // client is fetched after that, so the started registry must already hold the values.
    for (const auto& [key, value] : settings) {
        ProcessSettings::remove(key);
    }

    constexpr int kThreads = 8;
    constexpr int kRequests = 20;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&registry, &ok, t] {
            auto client = registry.get<HttpKubeClient>();
            std::vector<lang::Future<http::HttpResponsePtr>> pending;
            for (int i = 0; i < kRequests; ++i) {
                pending.push_back(
                    client->execute(http::HttpRequest::newBuilder().GET(),
                                    "/api/" + std::to_string(t) + "/" + std::to_string(i)));
            }
            for (auto& future : pending) {
                if (future.get(20s)->statusCode() == 200) {
                    ++ok;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // 8 threads with 20 requests each make 160. A lower event count means a lost event or a
    // request without token, a higher one an event fired twice.
    EXPECT_EQ(ok.load(), kThreads * kRequests);
    EXPECT_EQ(registry.get<Counter>()->events.load(), kThreads * kRequests);
    EXPECT_EQ(api.journal().size(), static_cast<size_t>(kThreads * kRequests));
    registry.close();
}

} // namespace
} // namespace kelpforge::core::kube
