/*
 * Runs delayed and periodic tasks one after another on a single worker thread, which the first
 * submission starts. submit() puts an entry into the ordered queue and wakes Core::work(), which
 * sleeps until the first entry is due, runs it with the mutex released and requeues it while run()
 * returns true. Core is shared with the worker thread, so it stays alive while that thread runs,
 * even after the executor object is gone. Cancellation and shutdown fail a task's future through
 * onCancel; a task already running is not stopped but can poll interrupted().
 */
#include "core/lang/ScheduledExecutor.hpp"

#include "core/lang/WorkerThread.hpp"
#include "core/util/ThreadName.hpp"

#include <condition_variable>
#include <mutex>
#include <set>

namespace kelpforge::core::lang {
namespace {

// What the executor thread is running now, for interrupted().
thread_local const std::atomic<bool>* currentCancelled = nullptr;
thread_local const std::atomic<bool>* currentStopping = nullptr;

} // namespace

// The exchange lets one of several concurrent callers win, so onCancel runs once from here. The
// queue is not touched: a cancelled entry stays until work() finds it at the front and drops it.
// If the task is running, its future fails at once while the task itself goes on.
bool ScheduledExecutor::TaskState::cancel() {
    if (finished.load() || cancelled.exchange(true)) {
        return false;
    }
    onCancel(std::make_exception_ptr(CancelledError("The task was cancelled")));
    return true;
}

struct ScheduledExecutor::Core {
    explicit Core(std::string threadName) : threadName(std::move(threadName)) {}

    void work();
    void shutdownNow();

    const std::string threadName;
    mutable std::mutex mutex; // guards queue, sequence, shutdown, started, terminated, thread
    std::condition_variable wakeUp;
    std::condition_variable terminatedSignal;
    std::set<Entry> queue;
    uint64_t sequence = 0;
    bool shutdown = false;
    bool started = false;
    bool terminated = false;
    std::atomic<bool> stopping{false}; // read by running tasks without the lock
    WorkerThread thread;
};

ScheduledExecutor::ScheduledExecutor(std::string threadName)
    : threadName_(threadName), core_(std::make_shared<Core>(std::move(threadName))) {}

ScheduledExecutor::~ScheduledExecutor() {
    core_->shutdownNow();
    // The handle is moved out under the mutex, since submit() assigns it under the same one, and
    // released after unlocking, because work() needs that mutex to finish.
    WorkerThread thread;
    {
        std::lock_guard guard(core_->mutex);
        thread = std::move(core_->thread);
    }
    thread.release();
}

void ScheduledExecutor::submit(const std::shared_ptr<TaskState>& state, Clock::time_point due) {
    {
        std::lock_guard guard(core_->mutex);
        if (core_->shutdown) {
            throw util::InvalidStateError("The scheduler " + threadName_ +
                                          " is shut down and accepts no new task");
        }
        core_->queue.insert(Entry{due, core_->sequence++, state});
        // The new thread blocks on the mutex in work() until this block ends, so it finds the
        // entry already queued.
        if (!core_->started) {
            core_->started = true;
            core_->thread = WorkerThread([core = core_] { core->work(); });
        }
    }
    // Wakes the worker even when it sleeps towards a later due time, so that it looks at the front
    // of the queue again.
    core_->wakeUp.notify_one();
}

ScheduledExecutor::Scheduled<Unit>
ScheduledExecutor::schedulePeriodic(std::chrono::milliseconds initialDelay,
                                    std::function<Clock::time_point(Clock::time_point)> next,
                                    std::function<void()> task) {
    Promise<Unit> promise;
    auto state = std::make_shared<TaskState>();
    state->onCancel = [promise](std::exception_ptr error) { promise.fail(std::move(error)); };
    state->next = std::move(next);
    // The state owns run, so a strong reference captured in run would be a cycle that keeps the
    // state alive.
    std::weak_ptr<TaskState> weak = state;
    state->run = [promise, weak, task = std::move(task)]() {
        try {
            task();
            return true;
        } catch (...) {
            // Marked finished before the promise fails, so a continuation that calls cancel() gets
            // false.
            if (auto self = weak.lock()) {
                self->finished.store(true);
            }
            promise.fail(std::current_exception());
            return false;
        }
    };
    submit(state, after(Clock::now(), initialDelay));
    return Scheduled<Unit>(std::move(state), promise.future());
}

ScheduledExecutor::Scheduled<Unit>
ScheduledExecutor::scheduleAtFixedRate(std::chrono::milliseconds initialDelay,
                                       std::chrono::milliseconds period,
                                       std::function<void()> task) {
    if (period <= std::chrono::milliseconds::zero()) {
        throw util::InvalidArgumentError("The period of a periodic task must be positive, got " +
                                         std::to_string(period.count()) + " ms");
    }
    // Counts from the previous due time, not from now, so late runs are caught up. With a period
    // of 100 ms, a run due at 0 that ends at 250 is followed at once by the runs due at 100 and
    // 200.
    return schedulePeriodic(
        initialDelay, [period](Clock::time_point due) { return after(due, period); },
        std::move(task));
}

ScheduledExecutor::Scheduled<Unit>
ScheduledExecutor::scheduleWithFixedDelay(std::chrono::milliseconds initialDelay,
                                          std::chrono::milliseconds delay,
                                          std::function<void()> task) {
    if (delay <= std::chrono::milliseconds::zero()) {
        throw util::InvalidArgumentError("The delay of a periodic task must be positive, got " +
                                         std::to_string(delay.count()) + " ms");
    }
    // work() calls this after the run has returned, so the delay counts from its end: with 100 ms,
    // a run from 0 to 250 is next due at 350.
    return schedulePeriodic(
        initialDelay, [delay](Clock::time_point) { return after(Clock::now(), delay); },
        std::move(task));
}

// Adds without overflow, clamping to the latest time point or, for negative delays, to the clock's
// epoch. From 5000 ms after the epoch, -2000 gives 3000, while -7000 is at or below -5000 and
// gives the epoch.
ScheduledExecutor::Clock::time_point ScheduledExecutor::after(Clock::time_point from,
                                                              std::chrono::milliseconds delay) {
    using std::chrono::milliseconds;
    if (delay >= milliseconds::zero()) {
        auto room = std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - from);
        return delay >= room ? Clock::time_point::max() : from + delay;
    }
    auto back = std::chrono::duration_cast<milliseconds>(from.time_since_epoch());
    return delay <= -back ? Clock::time_point() : from + delay;
}

void ScheduledExecutor::Core::work() {
    util::ThreadName::set(threadName);
    currentStopping = &stopping;
    std::unique_lock lock(mutex);
    while (!shutdown) {
        if (queue.empty()) {
            wakeUp.wait(lock);
            continue;
        }
        auto first = queue.begin();
        if (first->state->cancelled.load()) {
            queue.erase(first);
            continue;
        }
        if (first->due > Clock::now()) {
            // A copy: the entry may leave the queue (shutdown, cancel) while this thread waits.
            const Clock::time_point due = first->due;
            wakeUp.wait_until(lock, due);
            continue;
        }
        // The copy keeps the state alive while the task runs unlocked, which currentCancelled
        // relies on.
        Entry entry = *first;
        queue.erase(first);
        lock.unlock();
        currentCancelled = &entry.state->cancelled;
        bool again = entry.state->run();
        currentCancelled = nullptr;
        if (!again) {
            entry.state->finished.store(true);
        }
        lock.lock();
        if (again && !entry.state->cancelled.load()) {
            bool requeued = false;
            if (!shutdown) {
                // The clock is read outside the lock so a slow clock never holds other schedulers.
                lock.unlock();
                auto due = entry.state->next(entry.due);
                lock.lock();
                // Checked again because the lock was released: a shutdown in between has already
                // emptied the queue, and an entry added now would neither run nor have its future
                // failed.
                if (!shutdown) {
                    queue.insert(Entry{due, sequence++, entry.state});
                    requeued = true;
                }
            }
            if (!requeued) {
                // Stopped while it ran: its result fails as that of a dropped task does.
                lock.unlock();
                entry.state->onCancel(std::make_exception_ptr(CancelledError(
                    "The scheduler " + threadName + " stopped before the task ran again")));
                lock.lock();
            }
        }
    }
    terminated = true;
    lock.unlock();
    terminatedSignal.notify_all();
}

void ScheduledExecutor::Core::shutdownNow() {
    std::set<Entry> dropped;
    {
        std::lock_guard guard(mutex);
        if (!shutdown) {
            shutdown = true;
            stopping.store(true);
            // Swapped out only on the first call, so repeated calls fail nothing twice. A task
            // running now is not in the queue; work() deals with it when it returns.
            dropped.swap(queue);
        }
    }
    wakeUp.notify_all();
    // Failed outside the lock: their continuations may schedule (and be refused) or wait.
    for (const auto& entry : dropped) {
        if (!entry.state->cancelled.load() && !entry.state->finished.load()) {
            entry.state->onCancel(std::make_exception_ptr(
                CancelledError("The scheduler " + threadName + " stopped before the task ran")));
        }
    }
}

void ScheduledExecutor::shutdownNow() {
    core_->shutdownNow();
}

bool ScheduledExecutor::isShutdown() const {
    std::lock_guard guard(core_->mutex);
    return core_->shutdown;
}

bool ScheduledExecutor::started() const {
    std::lock_guard guard(core_->mutex);
    return core_->started;
}

bool ScheduledExecutor::awaitTermination(std::chrono::milliseconds timeout) {
    std::unique_lock lock(core_->mutex);
    // Without a thread nothing would ever set terminated. Once shut down, submit() refuses work,
    // so no thread can start later and the answer is final.
    if (!core_->started) {
        return core_->shutdown;
    }
    return core_->terminatedSignal.wait_for(lock, timeout, [this] { return core_->terminated; });
}

// Both pointers are thread-local, so this is false on threads that are not running a scheduler's
// work().
bool ScheduledExecutor::interrupted() {
    return (currentCancelled != nullptr && currentCancelled->load()) ||
           (currentStopping != nullptr && currentStopping->load());
}

} // namespace kelpforge::core::lang
