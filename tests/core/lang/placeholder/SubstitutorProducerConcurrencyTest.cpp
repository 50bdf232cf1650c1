/*
 * Runs one substitution engine from four threads at once and checks that what a thread sets or
 * reads does not leak into another. Even threads nest a Maven password in a base64 placeholder,
 * which must be flagged as sensitive; odd threads encode a plain id inside a downloaded bundle
 * scope, which must not be. An observer counts both kinds of events, and the totals are compared
 * once the threads are joined.
 */
#include "core/lang/placeholder/SubstitutorProducer.hpp"

#include "core/event/OnPlaceholder.hpp"
#include "core/service/Registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelpforge::core::lang::placeholder {
namespace {
using namespace service::registration;

struct Servers : MavenServers {
    std::optional<Credentials> findServer(const std::string& id) override {
        return Credentials{"user-" + id, "password-" + id};
    }
};

// Counts, per resolved name, the events flagged and not flagged.
struct FlagCounter {
    // Atomic because the events of several threads can arrive at the same time.
    std::atomic<int> sensitive{0};
    std::atomic<int> plain{0};
    void onPlaceholder(const event::OnPlaceholder& e) { (e.sensitive ? sensitive : plain)++; }
};

// One engine shared by several threads: what each thread learns of credentials, the downloaded
// bundle scope and the files being expanded stay on that thread.
TEST(SubstitutorProducerConcurrencyTest, ThreadsKeepTheirOwnCredentialsAndOrigin) {
    service::Registry registry(
        {observes(shared<FlagCounter>("test.FlagCounter"), &FlagCounter::onPlaceholder),
         shared<Servers, MavenServers>("test.Servers")});
    registry.start();
    SubstitutorProducer producer(registry);
    auto engine = producer.substitutor();
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::string id = "s" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                if (t % 2 == 0) {
                    // {{kelpforge-base64:password-sN}} is made from a credential: flagged.
                    auto out = engine->replace(
                        "{{kelpforge-base64:{{kelpforge-maven-server-password:" + id + "}}}}");
                    wrong += out.empty();
                } else {
                    // The bundle name differs per thread, so a scope shared between threads would
                    // show up as a mismatch on the next line.
                    PlaceholderOrigin::DownloadedBundle scope("bundle-" + id);
                    wrong += PlaceholderOrigin::downloadedBundle() != "bundle-" + id;
                    wrong += engine->replace("{{kelpforge-base64:" + id + "}}").empty();
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, wrong);
    auto counter = registry.get<FlagCounter>();
    // Two even threads make 200 rounds of two events, inner password and outer base64: 2 * 200 * 2
    // = 800. The odd ones raise a single event a round: 400.
    EXPECT_EQ(kThreads / 2 * kRounds * 2, counter->sensitive);
    EXPECT_EQ(kThreads / 2 * kRounds, counter->plain);
    registry.close();
}

} // namespace
} // namespace kelpforge::core::lang::placeholder
