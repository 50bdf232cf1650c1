/*
 * Runs the HTTP client and its decorators under real threads and loopback exchanges, and checks
 * totals that must come out the same for any interleaving. Callers and server handlers share
 * atomic tallies, which are read once the threads are joined or the futures have answered. The
 * last test hands the client's ownership to its own completion callback and watches from outside
 * that it is gone.
 */
#include "core/http/DryRunClient.hpp"
#include "core/http/LoggingClient.hpp"
#include "core/http/RateLimitedClient.hpp"
#include "core/lang/ThreadPool.hpp"
#include "core/lang/WorkerThread.hpp"
#include "support/LoopbackServer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace kelpforge::core::http {
namespace {

using namespace std::chrono_literals;
using support::LoopbackServer;

TEST(HttpConcurrencyTest, TheLimiterGrantsExactlyItsPermitsToRacingCallers) {
    // The clock stands still 100 ms into window 5000, so no window can roll over and hand out
    // fresh permits: 800 calls compete for 50.
    RateLimiter limiter(50, 1000, [] { return int64_t{5'000'100}; });
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                if (limiter.before() == 0) {
                    ++granted;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(50, granted.load());
}

TEST(HttpConcurrencyTest, AtMostTheBoundIsInFlightAndAWaitingRequestsTimeOutStartsWhenItIsSent) {
    LoopbackServer server;
    std::atomic<int> serving{0}, most{0};
    server.handle([&](const LoopbackServer::Request&) {
        int now = ++serving;
        int seen = most.load();
        // A failed exchange reloads seen, so the loop stops once the stored peak is at least now;
        // a spurious failure just tries again.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(50ms);
        // The count drops before the answer leaves, because the client may send the next request
        // as soon as it has this answer; dropping it later could show a peak of 3.
        --serving;
        return LoopbackServer::Answer{200, {}, "ok"};
    });
    auto pool = std::make_shared<lang::ThreadPool>(4, "in-flight-http-");
    auto client = HttpClient::newBuilder().executor(pool).maxInFlight(2).build();
    EXPECT_EQ(client->maxInFlight(), 2);
    // 20 requests two at a time take 500 ms: a time-out counted from the call would end the
    // last ones.
    std::vector<lang::Future<HttpResponsePtr>> sent;
    for (int i = 0; i < 20; ++i) {
        sent.push_back(client->sendAsync(
            HttpRequest::newBuilder(server.url("/r" + std::to_string(i))).timeout(400ms).build(),
            BodyHandlers::ofString()));
    }
    for (auto& response : sent) {
        EXPECT_EQ(response.get(10s)->statusCode(), 200);
    }
    // Equality also demands that the bound is reached, which the 50 ms pause in the handler brings
    // about by letting exchanges overlap.
    EXPECT_EQ(most.load(), 2);
    client->close();
}

TEST(HttpConcurrencyTest, ManyThreadsSendThroughTheWholeChain) {
    LoopbackServer server;
    auto pool = std::make_shared<lang::ThreadPool>(4, "concurrency-http-");
    std::shared_ptr<HttpClient> platform = HttpClient::newBuilder().executor(pool).build();
    auto logger = std::make_shared<logging::TavoroLogger>("concurrency.http");
    logger->setLevel(logging::Level::WARNING);
    logger->setUseParentHandlers(false);
    std::shared_ptr<HttpClient> chain = std::make_shared<DryRunClient>(platform, true);
    chain = std::make_shared<LoggingClient>(logger, chain);
    // The limiter sits outermost, so a retry passes through the logger and the dry run again. Its
    // permits are unlimited, which leaves 429 answers as the one cause of waits.
    auto limited = std::make_shared<RateLimitedClient>(
        chain, std::make_shared<RateLimiter>(RateLimiter::kUnlimited, 1000), logger);
    server.handle([](const LoopbackServer::Request& request) {
        static std::atomic<int> count{0};
        // Every fifth answer asks to come back at once, so retries race with first sends.
        if (request.path == "/retry" && ++count % 5 == 0) {
            return LoopbackServer::Answer{429, {{"Retry-After", "0"}}, ""};
        }
        return LoopbackServer::Answer{200, {}, "ok"};
    });

    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            std::vector<lang::Future<HttpResponsePtr>> pending;
            for (int i = 0; i < 20; ++i) {
                auto builder = HttpRequest::newBuilder(server.url(i % 2 ? "/retry" : "/plain"));
                if (t % 3 == 0) {
                    builder.POST(BodyPublishers::ofString("{}")); // mocked by the dry run
                }
                pending.push_back(limited->sendAsync(builder.build(), BodyHandlers::ofString()));
            }
            // Waiting starts after all 20 sends, so one thread's exchanges overlap too. A
            // Retry-After of 0 is read as one limiter window, 1000 ms here, which the 10 s must
            // cover.
            for (auto& future : pending) {
                if (future.get(10s)->statusCode() == 200) {
                    ++succeeded;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(120, succeeded.load());
    limited->close();
}

// Continuations run on the completing thread; with an executor that runs them at once that is the
// transport's I/O thread. The last owner dropped there must neither free what the I/O loop still
// uses nor make the thread join itself.
TEST(HttpConcurrencyTest, AClientDroppedOnItsOwnIoThreadEndsCleanly) {
    struct Inline : lang::Executor {
        void execute(std::function<void()> task) override { task(); }
    };
    LoopbackServer server;
    server.handle([](const LoopbackServer::Request&) {
        return LoopbackServer::Answer{200, {}, "ok"};
    });
    auto client = HttpClient::newBuilder().executor(std::make_shared<Inline>()).build();
    std::weak_ptr<HttpClient> watch = client;
    auto future = client->sendAsync(HttpRequest::newBuilder(server.url("/")).GET().build(),
                                    BodyHandlers::ofString());
    std::promise<int> status;
    // The callback takes over the test's last strong reference, so the reset inside it can destroy
    // the client on the completing thread; mutable is what lets it change the capture.
    future.onComplete([held = std::move(client), &status](const HttpResponsePtr* response,
                                                          std::exception_ptr) mutable {
        held.reset();
        // Set after the reset, so a ready outcome proves that dropping the client returned; -1
        // stands for a failed exchange.
        status.set_value(response != nullptr ? (*response)->statusCode() : -1);
    });
    auto outcome = status.get_future();
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), 200);
    lang::WorkerThread::joinOrphans();
    EXPECT_TRUE(watch.expired());
}

} // namespace
} // namespace kelpforge::core::http
