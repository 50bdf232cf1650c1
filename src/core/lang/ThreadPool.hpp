#pragma once

#include "core/lang/Executor.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelpforge::core::lang {

// A pool of at most `maxThreads` threads over one unbounded queue. Threads start on demand, one
// per submitted task until the maximum exists, then live until the pool stops. Each thread is
// named namePrefix + a counter from 1. The destructor stops the pool and joins every thread.
class ThreadPool : public Executor {
public:
    ThreadPool(int maxThreads, std::string namePrefix);
    ~ThreadPool() override;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void execute(std::function<void()> task) override;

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
    void work();

    const int maxThreads_;
    const std::string namePrefix_;
    mutable std::mutex mutex_; // guards queue_, threads_, idle_, stopped_, running_
    std::condition_variable available_;
    std::condition_variable ended_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    int idle_ = 0;
    int running_ = 0; // threads not yet ended
    bool stopped_ = false;
    std::atomic<int> counter_{0};
};

} // namespace kelpforge::core::lang
