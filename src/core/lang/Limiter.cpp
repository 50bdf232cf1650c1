#include "core/lang/Limiter.hpp"

#include <algorithm>
#include <utility>

namespace kelpforge::core::lang {

struct Limiter::Core {
    explicit Core(size_t max) : limit(max) {}

    const size_t limit;
    std::mutex lock; // guards inFlight, waiting and draining
    size_t inFlight = 0;
    std::deque<Launch> waiting;
    // Set while one thread starts waiting operations: the others only hand it their places.
    bool draining = false;
};

Limiter::Limiter(size_t limit) : core_(std::make_shared<Core>(std::max<size_t>(limit, 1))) {}

size_t Limiter::limit() const {
    return core_->limit;
}

void Limiter::enqueue(Launch launch) {
    {
        std::lock_guard guard(core_->lock);
        core_->waiting.push_back(std::move(launch));
        if (core_->draining) {
            return;
        }
        core_->draining = true;
    }
    drain(core_);
}

// The caller has set `draining`: whatever completes meanwhile, on this thread or another, only
// frees a place this loop then takes.
void Limiter::drain(const std::shared_ptr<Core>& core) {
    while (true) {
        Launch next;
        {
            std::lock_guard guard(core->lock);
            if (core->waiting.empty() || core->inFlight >= core->limit) {
                core->draining = false;
                return;
            }
            next = std::move(core->waiting.front());
            core->waiting.pop_front();
            ++core->inFlight;
        }
        try {
            next(core);
        } catch (...) {
            // A raw continuation threw on this thread: the next release starts the others.
            std::lock_guard guard(core->lock);
            core->draining = false;
            throw;
        }
    }
}

void Limiter::release(const std::shared_ptr<Core>& core) {
    {
        std::lock_guard guard(core->lock);
        --core->inFlight;
        if (core->draining || core->waiting.empty()) {
            return;
        }
        core->draining = true;
    }
    drain(core);
}

} // namespace kelpforge::core::lang
