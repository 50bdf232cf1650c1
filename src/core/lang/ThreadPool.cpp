#include "core/lang/ThreadPool.hpp"

#include "core/lang/Errors.hpp"
#include "core/lang/ThreadName.hpp"

namespace kelpforge::core::lang {

ThreadPool::ThreadPool(int maxThreads, std::string namePrefix)
    : maxThreads_(maxThreads), namePrefix_(std::move(namePrefix)) {
    if (maxThreads < 1) {
        throw InvalidArgumentError("A thread pool needs at least one thread, got " +
                                   std::to_string(maxThreads));
    }
}

ThreadPool::~ThreadPool() {
    shutdownNow();
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(mutex_);
        threads.swap(threads_);
    }
    for (auto& thread : threads) {
        if (thread.get_id() == std::this_thread::get_id()) {
            // The last owner went away on one of our own threads: it cannot join itself.
            thread.detach();
        } else {
            thread.join();
        }
    }
}

void ThreadPool::execute(std::function<void()> task) {
    {
        std::lock_guard guard(mutex_);
        if (stopped_) {
            throw InvalidStateError("The pool '" + namePrefix_ + "' is stopped");
        }
        queue_.push_back(std::move(task));
        if (idle_ == 0 && static_cast<int>(threads_.size()) < maxThreads_) {
            std::string name = namePrefix_ + std::to_string(counter_.fetch_add(1) + 1);
            ++running_;
            threads_.emplace_back([this, name] {
                ThreadName::set(name);
                work();
            });
            return;
        }
    }
    available_.notify_one();
}

void ThreadPool::work() {
    std::unique_lock guard(mutex_);
    while (true) {
        ++idle_;
        available_.wait(guard, [this] { return stopped_ || !queue_.empty(); });
        --idle_;
        if (stopped_) {
            break;
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        guard.unlock();
        try {
            task();
        } catch (...) {
            // A task's failure belongs to the task; the worker goes on.
        }
        task = nullptr;
        guard.lock();
    }
    --running_;
    ended_.notify_all();
}

void ThreadPool::shutdownNow() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard guard(mutex_);
        stopped_ = true;
        dropped.swap(queue_);
    }
    available_.notify_all();
    // Dropped tasks are destroyed outside the lock: their captures may own anything.
}

bool ThreadPool::isShutdown() const {
    std::lock_guard guard(mutex_);
    return stopped_;
}

bool ThreadPool::awaitTermination(std::chrono::milliseconds timeout) {
    std::unique_lock guard(mutex_);
    return ended_.wait_for(guard, timeout, [this] { return stopped_ && running_ == 0; });
}

int ThreadPool::threadCount() const {
    std::lock_guard guard(mutex_);
    return static_cast<int>(threads_.size());
}

namespace {
std::mutex commonLock; // guards commonPool
std::shared_ptr<ThreadPool> commonPool;
} // namespace

std::shared_ptr<ThreadPool> ThreadPool::common() {
    std::lock_guard guard(commonLock);
    if (!commonPool || commonPool->isShutdown()) {
        int cores = static_cast<int>(std::thread::hardware_concurrency());
        commonPool = std::make_shared<ThreadPool>(cores > 1 ? cores : 2,
                                                  "io.tavoro.kelpforge.core.lang.ThreadPool-");
    }
    return commonPool;
}

void ThreadPool::shutdownCommon(std::chrono::milliseconds timeout) {
    std::shared_ptr<ThreadPool> pool;
    {
        std::lock_guard guard(commonLock);
        pool.swap(commonPool);
    }
    if (pool) {
        pool->shutdownNow();
        pool->awaitTermination(timeout);
    }
}

} // namespace kelpforge::core::lang
