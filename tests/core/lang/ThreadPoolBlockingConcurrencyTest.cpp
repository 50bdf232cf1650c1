#include "core/lang/Future.hpp"
#include "core/lang/ThreadPool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kelpforge::core::lang {
namespace {
using namespace std::chrono_literals;

// A worker of a one-thread pool waits for work queued on the same pool: without the blocking
// section the queued task never runs.
TEST(ThreadPoolBlockingConcurrencyTest, BlockedWorkerLetsQueuedWorkRun) {
    auto pool = std::make_shared<ThreadPool>(1, "blocking-test-");
    Promise<int> inner;
    Promise<int> outer;
    pool->execute([&] {
        ThreadPool::Blocking blocking;
        pool->execute([&] { inner.complete(7); });
        outer.complete(inner.future().get() + 1);
    });
    EXPECT_EQ(8, outer.future().get(30s));
    EXPECT_EQ(2, pool->threadCount());
    pool->shutdownNow();
    EXPECT_TRUE(pool->awaitTermination(5s));
}

// Work queued before the block starts gets a thread as soon as the block begins.
TEST(ThreadPoolBlockingConcurrencyTest, BlockStartsAThreadForWorkAlreadyQueued) {
    auto pool = std::make_shared<ThreadPool>(1, "blocking-test-");
    Promise<int> inner;
    Promise<int> outer;
    pool->execute([&] {
        pool->execute([&] { inner.complete(1); });
        ThreadPool::Blocking blocking;
        outer.complete(inner.future().get());
    });
    EXPECT_EQ(1, outer.future().get(30s));
    pool->shutdownNow();
    EXPECT_TRUE(pool->awaitTermination(5s));
}

// Outside a pool the section changes nothing; a stopping pool cuts a blocked worker's sleep.
TEST(ThreadPoolBlockingConcurrencyTest, StoppingPoolEndsTheSleep) {
    {
        ThreadPool::Blocking outside;
        EXPECT_FALSE(outside.stopping());
    }
    auto pool = std::make_shared<ThreadPool>(1, "blocking-test-");
    Promise<bool> sleeping;
    Promise<bool> woke;
    pool->execute([&] {
        ThreadPool::Blocking blocking;
        sleeping.complete(true);
        blocking.sleepFor(std::chrono::hours(1));
        woke.complete(blocking.stopping());
    });
    sleeping.future().get(30s);
    pool->shutdownNow();
    EXPECT_TRUE(woke.future().get(30s));
    EXPECT_TRUE(pool->awaitTermination(5s));
}

} // namespace
} // namespace kelpforge::core::lang
