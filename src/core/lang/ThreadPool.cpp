#include "core/lang/ThreadPool.hpp"

#include "core/lang/WorkerThread.hpp"
#include "core/util/Errors.hpp"
#include "core/util/ThreadName.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kelpforge::core::lang {

struct ThreadPool::Core {
    Core(int maxThreads, std::string namePrefix)
        : maxThreads(maxThreads), namePrefix(std::move(namePrefix)) {}

    void work();
    void shutdownNow();
    // Starts a worker when queued work finds no idle one and the limit allows; under `mutex`.
    void startIfNeeded();

    const int maxThreads;
    const std::string namePrefix;
    mutable std::mutex mutex; // guards queue, threads, idle, stopped, running
    std::condition_variable available;
    std::condition_variable ended;
    std::condition_variable stopping; // for the sleeps of blocked workers
    std::deque<std::function<void()>> queue;
    std::vector<WorkerThread> threads;
    int idle = 0;
    int running = 0; // threads not yet ended
    int blocked = 0; // workers inside a Blocking section: each lifts the limit by one
    bool stopped = false;
    std::atomic<int> counter{0};
    std::weak_ptr<Core> self;
};

namespace {
// The pool whose worker this thread is; the worker's body owns the core for the thread's life.
thread_local ThreadPool::Core* workerOf = nullptr;
} // namespace

void ThreadPool::Core::startIfNeeded() {
    if (stopped || queue.empty() || idle > 0 ||
        static_cast<int>(threads.size()) >= maxThreads + blocked) {
        return;
    }
    std::string name = namePrefix + std::to_string(counter.fetch_add(1) + 1);
    ++running;
    threads.emplace_back([core = self.lock(), name] {
        util::ThreadName::set(name);
        workerOf = core.get();
        core->work();
    });
}

void ThreadPool::Core::work() {
    std::unique_lock guard(mutex);
    while (true) {
        ++idle;
        available.wait(guard, [this] { return stopped || !queue.empty(); });
        --idle;
        if (stopped) {
            break;
        }
        auto task = std::move(queue.front());
        queue.pop_front();
        guard.unlock();
        try {
            task();
        } catch (...) {
            // A task's failure belongs to the task; the worker goes on.
        }
        // May drop the pool's last owner: this core stays, held by the worker's body.
        task = nullptr;
        guard.lock();
    }
    --running;
    ended.notify_all();
}

void ThreadPool::Core::shutdownNow() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard guard(mutex);
        stopped = true;
        dropped.swap(queue);
    }
    available.notify_all();
    stopping.notify_all();
    // Dropped tasks are destroyed outside the lock: their captures may own anything.
}

ThreadPool::ThreadPool(int maxThreads, std::string namePrefix)
    : maxThreads_(maxThreads), core_(std::make_shared<Core>(maxThreads, std::move(namePrefix))) {
    if (maxThreads < 1) {
        throw util::InvalidArgumentError("A thread pool needs at least one thread, got " +
                                         std::to_string(maxThreads));
    }
    core_->self = core_;
}

ThreadPool::~ThreadPool() {
    core_->shutdownNow();
    std::vector<WorkerThread> threads;
    {
        std::lock_guard guard(core_->mutex);
        threads.swap(core_->threads);
    }
    threads.clear(); // joins each, or hands over the calling one
}

void ThreadPool::execute(std::function<void()> task) {
    {
        std::lock_guard guard(core_->mutex);
        if (core_->stopped) {
            throw util::InvalidStateError("The pool '" + core_->namePrefix + "' is stopped");
        }
        core_->queue.push_back(std::move(task));
        size_t before = core_->threads.size();
        core_->startIfNeeded();
        if (core_->threads.size() > before) {
            return;
        }
    }
    core_->available.notify_one();
}

ThreadPool::Blocking::Blocking() {
    if (workerOf == nullptr) {
        return;
    }
    core_ = workerOf->self.lock();
    std::lock_guard guard(core_->mutex);
    ++core_->blocked;
    core_->startIfNeeded();
}

ThreadPool::Blocking::~Blocking() {
    if (core_) {
        std::lock_guard guard(core_->mutex);
        --core_->blocked;
    }
}

bool ThreadPool::Blocking::stopping() const {
    if (!core_) {
        return false;
    }
    std::lock_guard guard(core_->mutex);
    return core_->stopped;
}

void ThreadPool::Blocking::sleepFor(std::chrono::milliseconds duration) const {
    if (!core_) {
        std::this_thread::sleep_for(duration);
        return;
    }
    std::unique_lock guard(core_->mutex);
    core_->stopping.wait_for(guard, duration, [this] { return core_->stopped; });
}

void ThreadPool::shutdownNow() {
    core_->shutdownNow();
}

bool ThreadPool::isShutdown() const {
    std::lock_guard guard(core_->mutex);
    return core_->stopped;
}

bool ThreadPool::awaitTermination(std::chrono::milliseconds timeout) {
    std::unique_lock guard(core_->mutex);
    return core_->ended.wait_for(guard, timeout,
                                 [this] { return core_->stopped && core_->running == 0; });
}

int ThreadPool::threadCount() const {
    std::lock_guard guard(core_->mutex);
    return static_cast<int>(core_->threads.size());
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
