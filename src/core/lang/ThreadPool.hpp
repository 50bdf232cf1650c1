#pragma once

#include "core/lang/Executor.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kelpforge::core::lang {

// A pool of at most `maxThreads` threads over one unbounded queue. Threads start on demand, one
// per submitted task until the maximum exists, then live until the pool stops. Each thread is
// named namePrefix + a counter from 1. The destructor stops the pool and joins every thread (but
// the calling one, when a task drops the last owner: see WorkerThread).
class ThreadPool : public Executor {
public:
    // Everything the workers use: it outlives the pool when the last owner goes on a worker.
    // Opaque outside ThreadPool.cpp.
    struct Core;

    ThreadPool(int maxThreads, std::string namePrefix);
    ~ThreadPool() override;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void execute(std::function<void()> task) override;

    // Declares the calling thread blocked for its lifetime (a wait on answers that may be queued
    // on this very pool): on a worker of a pool, that pool may start one thread more than its
    // maximum while the block lasts, and at once when work is already queued, so what the wait
    // needs is never stuck behind it. Threads started so stay until the pool stops. Elsewhere
    // it does nothing.
    class Blocking {
    public:
        Blocking();
        ~Blocking();
        Blocking(const Blocking&) = delete;
        Blocking& operator=(const Blocking&) = delete;

        // Whether this thread works for a pool that is stopping (the wait should give up).
        bool stopping() const;
        // Sleeps, cut short when this thread's pool stops.
        void sleepFor(std::chrono::milliseconds duration) const;

    private:
        std::shared_ptr<Core> core_;
    };

    // Refuses new tasks and drops the queued ones; running tasks finish. Does not wait.
    void shutdownNow();
    bool isShutdown() const;
    // Waits until every thread has ended (true) or the time-out passed (false).
    bool awaitTermination(std::chrono::milliseconds timeout);

    int maxThreads() const { return maxThreads_; }
    // Threads started so far.
    int threadCount() const;

    // The process-wide default worker pool (one thread per core), created on first use. Its
    // owner is whoever stops it with shutdownCommon(); the next use after that starts a new one.
    static std::shared_ptr<ThreadPool> common();
    // Stops the default pool, if one exists, and waits for its threads (at most `timeout`).
    static void shutdownCommon(std::chrono::milliseconds timeout);

private:
    const int maxThreads_;
    const std::shared_ptr<Core> core_;
};

} // namespace kelpforge::core::lang
