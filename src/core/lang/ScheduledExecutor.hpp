#pragma once

#include "core/lang/Future.hpp"
#include "core/util/Errors.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace kelpforge::core::lang {

// The outcome of a scheduled task that was cancelled, or dropped because its executor stopped.
class CancelledError : public util::KelpforgeError {
public:
    explicit CancelledError(const std::string& message) : util::KelpforgeError(message) {}
    const char* typeName() const noexcept override {
        return "kelpforge::core::lang::CancelledError";
    }
};

// A delayed-task executor with exactly one named thread, started by the first task. Tasks run one
// at a time by due time; tasks due at the same time run in the order they were scheduled. A task
// that fails fails only its own result. Stopping drops what has not started and asks the running
// task to stop (see interrupted()); the destructor stops the executor and joins its thread (or,
// dropped by one of its own tasks, leaves the thread to end by itself: see WorkerThread).
class ScheduledExecutor {
    struct TaskState;

public:
    using Clock = std::chrono::steady_clock;

    // A pending task: cancel it, or read its outcome. Periodic tasks never complete with a
    // value: their result fails when a run fails (no further runs) or when they are cancelled.
    template <class T>
    class Scheduled {
    public:
        Scheduled() = default;
        // Stops further runs; false when the task had already finished or was cancelled. A run in
        // progress is asked to stop (interrupted() turns true on its thread) and then ends.
        bool cancel() const { return state_ && state_->cancel(); }
        bool isCancelled() const { return state_ && state_->cancelled.load(); }
        const Future<T>& future() const { return future_; }

    private:
        friend class ScheduledExecutor;
        Scheduled(std::shared_ptr<TaskState> state, Future<T> future)
            : state_(std::move(state)), future_(std::move(future)) {}

        std::shared_ptr<TaskState> state_;
        Future<T> future_;
    };

    explicit ScheduledExecutor(std::string threadName);
    ~ScheduledExecutor();
    ScheduledExecutor(const ScheduledExecutor&) = delete;
    ScheduledExecutor& operator=(const ScheduledExecutor&) = delete;

    // Runs task() once after the delay; the result holds its value (Unit for void) or failure.
    // Throws InvalidStateError once the executor is shut down.
    template <class F>
    auto schedule(std::chrono::milliseconds delay, F task) {
        using R = std::invoke_result_t<F&>;
        using T = typename detail::FutureValue<R>::type;
        Promise<T> promise;
        auto state = std::make_shared<TaskState>();
        state->onCancel = [promise](std::exception_ptr error) { promise.fail(std::move(error)); };
        state->run = [promise, task = std::move(task)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    task();
                    promise.complete(Unit{});
                } else {
                    promise.complete(task());
                }
            } catch (...) {
                promise.fail(std::current_exception());
            }
            return false;
        };
        submit(state, after(Clock::now(), delay));
        return Scheduled<T>(std::move(state), promise.future());
    }

    // First run after initialDelay, then one every period counted from the previous run's start
    // (late runs are not doubled up); a failing run ends the series.
    Scheduled<Unit> scheduleAtFixedRate(std::chrono::milliseconds initialDelay,
                                        std::chrono::milliseconds period,
                                        std::function<void()> task);
    // First run after initialDelay, then each one delay after the previous run returned; a
    // failing run ends the series.
    Scheduled<Unit> scheduleWithFixedDelay(std::chrono::milliseconds initialDelay,
                                           std::chrono::milliseconds delay,
                                           std::function<void()> task);

    // Refuses new tasks, drops the pending ones (their results fail with CancelledError) and asks
    // the running task to stop. Does not wait.
    void shutdownNow();
    bool isShutdown() const;
    // Waits until the thread has ended (true), or the timeout passed (false). True at once when
    // no thread was ever started and the executor is shut down.
    bool awaitTermination(std::chrono::milliseconds timeout);
    // Whether the thread has been started (a task was ever scheduled).
    bool started() const;

    // On the executor's thread: true once the running task was cancelled or the executor is
    // stopping. Long tasks check it where they can stop. Elsewhere always false.
    static bool interrupted();

    // from + delay, saturated at the ends of the clock: a delay too long for it (a server may ask
    // for a pause of years) waits for ever instead of overflowing, a very negative one is due now.
    static Clock::time_point after(Clock::time_point from, std::chrono::milliseconds delay);

    const std::string& threadName() const { return threadName_; }

private:
    struct TaskState {
        // Runs once; returns true when the task wants another run (periodic tasks).
        std::function<bool()> run;
        // Fails the result with the given error (cancellation or drop).
        std::function<void(std::exception_ptr)> onCancel;
        // For periodic tasks: computes the next due time from the run's start.
        std::function<Clock::time_point(Clock::time_point started)> next;
        std::atomic<bool> cancelled{false};
        std::atomic<bool> finished{false};

        bool cancel();
    };

    struct Entry {
        Clock::time_point due;
        uint64_t sequence;
        std::shared_ptr<TaskState> state;
        bool operator<(const Entry& other) const {
            return due != other.due ? due < other.due : sequence < other.sequence;
        }
    };

    void submit(const std::shared_ptr<TaskState>& state, Clock::time_point due);
    Scheduled<Unit> schedulePeriodic(std::chrono::milliseconds initialDelay,
                                     std::function<Clock::time_point(Clock::time_point)> next,
                                     std::function<void()> task);
    // Everything the thread uses: it outlives the executor when the last owner goes on the
    // executor's own thread (see WorkerThread).
    struct Core;

    const std::string threadName_;
    const std::shared_ptr<Core> core_;
};

} // namespace kelpforge::core::lang
