/*
 * Exercises an executor that runs delayed and periodic tasks on one named thread of its own. Each
 * schedule call returns a handle whose future carries the outcome and whose cancel() tells whether
 * it was the call that ended the task. With one thread, a blocked task holds back all others and a
 * finished later task proves that earlier due ones are over; the tests use both to fix the order
 * of events without guessing at timing.
 */
#include "core/lang/ScheduledExecutor.hpp"
#include "core/util/ThreadName.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace kelpforge::core::lang {
namespace {

using namespace std::chrono_literals;

TEST(ScheduledExecutorConcurrencyTest, RunsTasksOnItsNamedThreadAndKeepsGoingAfterAFailure) {
    ScheduledExecutor executor("test.Named");
    // The thread is not started by the constructor but by the first scheduled task.
    EXPECT_FALSE(executor.started());
    auto failing = executor.schedule(0ms, []() -> int { throw util::InvalidArgumentError("bad"); });
    // Queued behind the failing task, so its answer also proves that the thread outlived the
    // exception.
    auto named = executor.schedule(0ms, [] { return util::ThreadName::get(); });
    EXPECT_TRUE(executor.started());
    EXPECT_THROW(failing.future().get(2s), util::InvalidArgumentError);
    EXPECT_EQ("test.Named", named.future().get(2s));
}

TEST(ScheduledExecutorConcurrencyTest, RunsTasksDueTogetherInSchedulingOrder) {
    ScheduledExecutor executor("test.Fifo");
    std::promise<void> gate;
    // Shared so that the task can hold its own copy of the future.
    auto gateFuture = gate.get_future().share();
    // Holds the thread so every task below is due before any runs.
    executor.schedule(0ms, [gateFuture] { gateFuture.wait(); });
    std::mutex lock; // guards order
    std::vector<int> order;
    std::vector<Future<Unit>> done;
    for (int i = 0; i < 50; ++i) {
        done.push_back(executor
                           .schedule(0ms,
                                     [&, i] {
                                         std::lock_guard guard(lock);
                                         order.push_back(i);
                                     })
                           .future());
    }
    // Lets the thread go once all 50 tasks are queued. Opened earlier, tasks could run one by one
    // as they arrive, and the order would prove nothing.
    gate.set_value();
    for (auto& future : done) {
        future.get(2s);
    }
    std::vector<int> expected;
    for (int i = 0; i < 50; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(expected, order);
}

TEST(ScheduledExecutorConcurrencyTest, RunsEarlierDueTasksFirstWhateverTheSchedulingOrder) {
    ScheduledExecutor executor("test.Due");
    std::mutex lock; // guards order
    std::vector<std::string> order;
    // Scheduled first but due last, so running in queue order would give the wrong result.
    auto late = executor.schedule(60ms, [&] {
        std::lock_guard guard(lock);
        order.push_back("late");
    });
    auto early = executor.schedule(5ms, [&] {
        std::lock_guard guard(lock);
        order.push_back("early");
    });
    // Both tasks are awaited before the list is read, so reading it needs no lock.
    late.future().get(2s);
    early.future().get(2s);
    EXPECT_EQ((std::vector<std::string>{"early", "late"}), order);
}

TEST(ScheduledExecutorConcurrencyTest, CancelledTaskNeverRunsAndItsResultFails) {
    ScheduledExecutor executor("test.Cancel");
    std::atomic<bool> ran{false};
    // The long delay makes sure that the cancel below comes before the task is due.
    auto task = executor.schedule(10s, [&] { ran = true; });
    EXPECT_TRUE(task.cancel());
    // The first call already ended the task, so the second has nothing left to cancel and returns
    // false.
    EXPECT_FALSE(task.cancel());
    EXPECT_THROW(task.future().get(1s), CancelledError);
    // A later task still runs: the cancelled one does not hold the queue.
    executor.schedule(0ms, [] {}).future().get(2s);
    EXPECT_FALSE(ran.load());
}

// Delays come from servers too (a 429 answer's Retry-After): one too long for the clock waits for
// ever and one far in the past is due now, neither overflowing the clock's arithmetic.
TEST(ScheduledExecutorConcurrencyTest, DelaysBeyondTheClockSaturate) {
    ScheduledExecutor executor("test.Extremes");
    std::atomic<bool> ran{false};
    auto never = executor.schedule(std::chrono::milliseconds::max(), [&] { ran = true; });
    // The first run is due at once, so here the huge value is the period, which must saturate when
    // the next run is planned.
    auto periodic = executor.scheduleAtFixedRate(0ms, std::chrono::milliseconds::max(), [] {});
    executor.schedule(std::chrono::milliseconds::min(), [] {}).future().get(2s);
    EXPECT_TRUE(never.cancel());
    EXPECT_TRUE(periodic.cancel());
    EXPECT_FALSE(ran.load());
}

TEST(ScheduledExecutorConcurrencyTest, FixedDelayRunsRepeatUntilCancelled) {
    ScheduledExecutor executor("test.FixedDelay");
    std::atomic<int> runs{0};
    std::promise<void> thirdRun;
    auto series = executor.scheduleWithFixedDelay(0ms, 1ms, [&] {
        // Tests for exactly 3 because the series goes on afterwards, and setting the promise a
        // second time would throw.
        if (++runs == 3) {
            thirdRun.set_value();
        }
    });
    thirdRun.get_future().wait();
    // Cancelled from another thread while the series may be running or waiting.
    EXPECT_TRUE(series.cancel());
    EXPECT_THROW(series.future().get(1s), CancelledError);
    int seen = runs.load();
    // Waits five times the series' delay on the same thread, so a series that survived its cancel
    // would have time to run again.
    executor.schedule(5ms, [] {}).future().get(2s);
    EXPECT_LE(runs.load(), seen + 1); // at most the run that was in progress
}

TEST(ScheduledExecutorConcurrencyTest, FixedRateStopsAfterAFailingRun) {
    ScheduledExecutor executor("test.FixedRate");
    std::atomic<int> runs{0};
    auto series = executor.scheduleAtFixedRate(0ms, 1ms, [&] {
        // Throws on the second run, so the series is shown to repeat before the failure ends it.
        if (++runs == 2) {
            throw util::InvalidStateError("second run failed");
        }
    });
    EXPECT_THROW(series.future().get(2s), util::InvalidStateError);
    // Ten periods pass before the count is read, enough for a third run to show up if the series
    // had gone on.
    executor.schedule(10ms, [] {}).future().get(2s);
    EXPECT_EQ(2, runs.load());
    // The failure already ended the series, so there is nothing left to cancel.
    EXPECT_FALSE(series.cancel());
}

TEST(ScheduledExecutorConcurrencyTest,
     ShutdownDropsPendingTasksInterruptsTheRunningOneAndRefusesNewOnes) {
    ScheduledExecutor executor("test.Shutdown");
    std::promise<void> running;
    auto longTask = executor.schedule(0ms, [&] {
        // Signals that the task has left the queue. A shutdown before this point would drop it
        // like the pending one.
        running.set_value();
        // Interruption is cooperative: the task has to ask for it, and would otherwise run on past
        // the shutdown.
        while (!ScheduledExecutor::interrupted()) {
            std::this_thread::sleep_for(1ms);
        }
        return std::string("stopped");
    });
    std::atomic<bool> pendingRan{false};
    // Due at once but stuck behind the long task on the single thread, so it is certainly still
    // queued when the shutdown comes.
    auto pending = executor.schedule(0ms, [&] { pendingRan = true; });
    running.get_future().wait();
    executor.shutdownNow();
    EXPECT_TRUE(executor.awaitTermination(2s));
    // An interrupted task that returns normally keeps its value; just the tasks that had not
    // started end as cancelled.
    EXPECT_EQ("stopped", longTask.future().get(1s));
    EXPECT_THROW(pending.future().get(1s), CancelledError);
    EXPECT_FALSE(pendingRan.load());
    // Refusal is thrown by the call itself, not reported through a future.
    EXPECT_THROW(executor.schedule(0ms, [] {}), util::InvalidStateError);
    EXPECT_THROW(executor.scheduleWithFixedDelay(0ms, 1ms, [] {}), util::InvalidStateError);
}

TEST(ScheduledExecutorConcurrencyTest, PeriodicTaskRunningWhenTheExecutorStopsFailsItsResult) {
    ScheduledExecutor executor("test.StopWhileRunning");
    std::atomic<int> runs{0};
    // The series is out of the queue while it runs: only its run can see the stop.
    auto series = executor.scheduleAtFixedRate(0ms, 1ms, [&] {
        ++runs;
        // Called on the executor's own thread, so it must not wait for that thread to end. Waiting
        // is left to awaitTermination().
        executor.shutdownNow();
    });
    EXPECT_TRUE(executor.awaitTermination(2s));
    // The run itself returned normally, yet the series can have no further run, so its result must
    // fail or a waiting caller would hang.
    EXPECT_THROW(series.future().get(1s), CancelledError);
    EXPECT_EQ(1, runs.load());
}

TEST(ScheduledExecutorConcurrencyTest, InterruptedIsFalseOutsideTheExecutorThread) {
    // Asked on the test's thread, which belongs to no executor, the question has a plain answer
    // and does not fail.
    EXPECT_FALSE(ScheduledExecutor::interrupted());
}

TEST(ScheduledExecutorConcurrencyTest, AcceptsTasksFromManyThreadsAtOnce) {
    ScheduledExecutor executor("test.Many");
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    std::mutex lock; // guards futures
    std::vector<Future<Unit>> futures;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                auto f = executor.schedule(0ms, [&] { ++runs; }).future();
                // Taken after schedule() has returned, so the four threads really do compete
                // inside the executor and not for this lock.
                std::lock_guard guard(lock);
                futures.push_back(f);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (auto& f : futures) {
        f.get(2s);
    }
    // 4 threads with 50 tasks each: a smaller number would mean that a task was lost while several
    // threads were adding.
    EXPECT_EQ(200, runs.load());
}

} // namespace
} // namespace kelpforge::core::lang
