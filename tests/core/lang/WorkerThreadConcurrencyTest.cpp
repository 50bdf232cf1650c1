#include "core/lang/ScheduledExecutor.hpp"
#include "core/lang/ThreadPool.hpp"
#include "core/lang/WorkerThread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace kelpforge::core::lang {
namespace {

using namespace std::chrono_literals;

// The owner's last reference travels into a task and is dropped there, on the worker's own
// thread: the worker neither touches freed memory (ASan) nor joins itself (which ends the
// process), and the orphaned thread is joined afterwards.
TEST(WorkerThreadConcurrencyTest, APoolDroppedInsideItsOwnTaskEndsCleanly) {
    std::promise<void> letGo;
    std::shared_future<void> testLetGo = letGo.get_future().share();
    std::promise<void> dropped;
    auto pool = std::make_shared<ThreadPool>(1, "last-owner-");
    std::weak_ptr<ThreadPool> watch = pool;
    pool->execute([held = pool, testLetGo, &dropped]() mutable {
        testLetGo.wait(); // the test has let go: this task's capture is the last reference
        held.reset();
        dropped.set_value();
    });
    pool.reset();
    letGo.set_value();
    ASSERT_EQ(dropped.get_future().wait_for(5s), std::future_status::ready);
    WorkerThread::joinOrphans();
    EXPECT_TRUE(watch.expired());
}

TEST(WorkerThreadConcurrencyTest, ASchedulerDroppedInsideItsOwnTaskEndsCleanly) {
    std::promise<void> letGo;
    std::shared_future<void> testLetGo = letGo.get_future().share();
    std::promise<void> dropped;
    auto executor = std::make_shared<ScheduledExecutor>("last-owner-scheduler");
    std::weak_ptr<ScheduledExecutor> watch = executor;
    auto scheduled = executor->schedule(0ms, [held = executor, testLetGo, &dropped]() mutable {
        testLetGo.wait();
        held.reset();
        dropped.set_value();
    });
    executor.reset();
    letGo.set_value();
    ASSERT_EQ(dropped.get_future().wait_for(5s), std::future_status::ready);
    WorkerThread::joinOrphans();
    EXPECT_TRUE(watch.expired());
}

TEST(WorkerThreadConcurrencyTest, ReleasingFromAnotherThreadJoins) {
    std::atomic<bool> ran{false};
    WorkerThread worker([&] {
        std::this_thread::sleep_for(10ms);
        ran = true;
    });
    worker.release();
    EXPECT_TRUE(ran.load());
    EXPECT_FALSE(worker.running());
}

} // namespace
} // namespace kelpforge::core::lang
