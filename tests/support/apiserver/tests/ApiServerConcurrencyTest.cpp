// Many clients at once, each on its own kept-alive connection: no answer lost or failed.
#include "Support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kelpforge::testsupport::apiserver::testing {
namespace {

// Each client works on a ConfigMap of its own, so every status is predictable despite the
// concurrency. One POST and 999 further requests make 1000 per client, 64000 in all.
TEST(ApiServerConcurrency, SixtyFourClientsSendAThousandRequestsEach) {
    constexpr int kClients = 64;
    constexpr int kRequests = 1000;
    ApiServer server;
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            Client client(server);
            std::string collection = "/api/v1/namespaces/default/configmaps";
            std::string name = "client-" + std::to_string(i);
            // Holds the clients back until all threads exist, so that their requests overlap; the
            // check on mostInFlight below depends on it.
            while (!go) {
                std::this_thread::yield();
            }
            auto expect = [&](const Reply& reply, int status) {
                if (reply.status != status) {
                    // Only the first five mismatches are printed, but all are counted for the
                    // final check.
                    if (failures++ < 5) {
                        ADD_FAILURE() << name << ": " << reply.status << " " << reply.body;
                    }
                }
            };
            expect(client.send("POST", collection,
                               R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":")" +
                                   name + R"("},"data":{"n":"0"}})"),
                   201);
            // Multiples of 4 patch the object, n = 1, 5, 9... read discovery, and the rest read
            // the object back.
            for (int n = 1; n < kRequests; ++n) {
                if (n % 4 == 0) {
                    expect(client.send("PATCH", collection + "/" + name,
                                       R"({"data":{"n":")" + std::to_string(n) + R"("}})",
                                       "application/merge-patch+json"),
                           200);
                } else if (n % 4 == 1) {
                    expect(client.send("GET", "/apis/apps/v1"), 200);
                } else {
                    expect(client.send("GET", collection + "/" + name), 200);
                }
            }
        });
    }
    go = true;
    for (auto& client : clients) {
        client.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Taken after the joins, when every client has its answers.
    auto journal = server.journal();
    ASSERT_EQ(journal.size(), static_cast<size_t>(kClients * kRequests));
    int mostInFlight = 0;
    for (const auto& entry : journal) {
        mostInFlight = std::max(mostInFlight, entry.inFlight);
    }
    EXPECT_GT(mostInFlight, 1) << "the requests were served one at a time";
    for (int i = 0; i < kClients; ++i) {
        auto stored =
            server.store().find("v1", "ConfigMap", "default", "client-" + std::to_string(i));
        ASSERT_TRUE(stored);
        // The last patch wins: 999 / 4 is 249 in integer division, times 4 gives 996, the last
        // multiple of 4 below 1000.
        EXPECT_EQ((*stored)["data"]["n"], std::to_string((kRequests - 1) / 4 * 4));
    }
}

} // namespace
} // namespace kelpforge::testsupport::apiserver::testing
