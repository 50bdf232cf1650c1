/*
 * Checks the life of the shared scheduled executor, from its lazy start to its bounded shutdown. A
 * Scheduler hands out one executor, whose thread begins with the first task. Closing the scheduler
 * cancels what is not yet due, waits a limited time for a running task and then refuses new ones.
 * The time limits leave slack for slow machines.
 */
#include "core/service/Registry.hpp"
#include "core/service/Scheduler.hpp"
#include "core/util/ThreadName.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace kelpforge::core::service {
namespace {

using namespace std::chrono_literals;

TEST(SchedulerConcurrencyTest, SharedSchedulerRunsOnItsNamedThreadStartedByTheFirstTask) {
    Scheduler scheduler;
    auto executor = scheduler.scheduledExecutorService();
    EXPECT_EQ(executor, scheduler.scheduledExecutorService());
    EXPECT_FALSE(executor->started());
    auto name = executor->schedule(0ms, [] { return util::ThreadName::get(); });
    EXPECT_EQ("io.tavoro.kelpforge.core.service.Scheduler", name.future().get(2s));
    scheduler.close();
}

TEST(SchedulerConcurrencyTest, ReleaseDropsATaskDueLaterReturnsWithinItsBoundAndRefusesNewTasks) {
    Scheduler scheduler;
    auto executor = scheduler.scheduledExecutorService();
    std::atomic<bool> ran{false};
    auto later = executor->schedule(10s, [&] { ran = true; });
    auto start = std::chrono::steady_clock::now();
    scheduler.close();
    // Far below the 10 s delay of the task, so closing cannot have waited for it to fall due.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_THROW(later.future().get(1s), lang::CancelledError);
    EXPECT_FALSE(ran.load());
    EXPECT_THROW(executor->schedule(0ms, [] {}), util::InvalidStateError);
}

TEST(SchedulerConcurrencyTest, ReleaseWaitsAtMostOneSecondForATaskThatIgnoresTheInterruption) {
    Scheduler scheduler;
    auto executor = scheduler.scheduledExecutorService();
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    executor->schedule(0ms, [&] {
        running = true;
        // Only this flag ends the loop, so the task outlasts the wait in close().
        while (!stop.load()) {
            std::this_thread::sleep_for(1ms);
        }
    });
    // Closing before the task has begun would merely cancel it, and the wait under test would not
    // take place.
    while (!running.load()) {
        std::this_thread::yield();
    }
    auto start = std::chrono::steady_clock::now();
    scheduler.close();
    auto took = std::chrono::steady_clock::now() - start;
    // The expected wait is one second: the lower limit shows that close() did wait, the upper one
    // that it gave up on the task.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 2s);
    stop = true; // lets the executor's destructor join its thread
}

TEST(SchedulerConcurrencyTest, ARunThatNeverSchedulesMakesNoThreadAndClosesQuietly) {
    Registry registry({registration::shared<Scheduler>(Scheduler::kClassName)});
    registry.start();
    auto executor = registry.get<Scheduler>()->scheduledExecutorService();
    EXPECT_FALSE(executor->started());
    registry.close();
    EXPECT_TRUE(executor->isShutdown());
}

} // namespace
} // namespace kelpforge::core::service
