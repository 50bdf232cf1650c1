#include "core/lang/WorkerThread.hpp"

#include <mutex>
#include <vector>

namespace kelpforge::core::lang {
namespace {

// Threads whose owner went away on them; joined at the latest when the process ends.
class Orphanage {
public:
    ~Orphanage() { joinAll(); }

    void adopt(std::thread thread) {
        std::lock_guard guard(mutex_);
        orphans_.push_back(std::move(thread));
    }

    void joinAll() {
        std::vector<std::thread> orphans;
        {
            std::lock_guard guard(mutex_);
            orphans.swap(orphans_);
        }
        for (auto& orphan : orphans) {
            if (orphan.get_id() == std::this_thread::get_id()) {
                adopt(std::move(orphan)); // an orphan asking: the next caller joins it
            } else {
                orphan.join();
            }
        }
    }

private:
    std::mutex mutex_; // guards orphans_
    std::vector<std::thread> orphans_;
};

Orphanage& orphanage() {
    static Orphanage instance;
    return instance;
}

} // namespace

WorkerThread::WorkerThread(std::function<void()> body) {
    orphanage(); // made before any thread, so it is destroyed after every worker's owner
    thread_ = std::thread(std::move(body));
}

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
    if (this != &other) {
        release();
        thread_ = std::move(other.thread_);
    }
    return *this;
}

WorkerThread::~WorkerThread() {
    release();
}

void WorkerThread::release() {
    if (!thread_.joinable()) {
        return;
    }
    if (isCurrent()) {
        orphanage().adopt(std::move(thread_));
    } else {
        thread_.join();
    }
}

void WorkerThread::joinOrphans() {
    orphanage().joinAll();
}

} // namespace kelpforge::core::lang
