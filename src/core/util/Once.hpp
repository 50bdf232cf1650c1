#pragma once

#include <atomic>
#include <mutex>

namespace kelpforge::core::util {

// Runs a set-up once, for every thread. Unlike std::call_once, a set-up that throws reaches its
// caller and the next caller tries again: an exception leaving glibc's pthread_once ends the
// release executable, whose own static unwinder cannot pass the cleanup frame glibc puts there.
class Once {
public:
    template <class F>
    void run(F&& setUp) {
        if (done_.load(std::memory_order_acquire)) {
            return;
        }
        std::lock_guard guard(lock_);
        if (!done_.load(std::memory_order_relaxed)) {
            setUp();
            done_.store(true, std::memory_order_release);
        }
    }

private:
    std::mutex lock_;
    std::atomic<bool> done_{false};
};

} // namespace kelpforge::core::util
