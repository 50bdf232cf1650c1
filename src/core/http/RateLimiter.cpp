/*
 * Tells a caller to go ahead (0) or how many milliseconds to wait, by counting calls per fixed
 * window and adding a share of the previous window's allowed calls. before() gets both buckets
 * from counter() and updates them as atomics; the lock guards only the map. Buckets are held by
 * shared pointer, so a call can finish with one that cleanBuckets() has just erased.
 */
#include "core/http/RateLimiter.hpp"

#include "core/util/Errors.hpp"

#include <chrono>
#include <mutex>

namespace kelpforge::core::http {

int64_t RateLimiter::systemClock() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

RateLimiter::RateLimiter(int32_t permits, int32_t window, Clock clock)
    : permits_(permits), window_(window), clock_(std::move(clock)) {
    if (permits < 1) {
        throw util::InvalidArgumentError("Invalid rate limit permits " + std::to_string(permits) +
                                         ": at least one call per window is needed");
    }
    if (window <= 0) {
        throw util::InvalidArgumentError("Invalid rate limit window " + std::to_string(window) +
                                         " ms: it must be positive");
    }
    if (!clock_) {
        throw util::InvalidArgumentError("A rate limiter needs a clock");
    }
}

RateLimiter::Counter RateLimiter::counter(int64_t index) {
    {
        std::shared_lock guard(bucketsLock_);
        auto found = buckets_.find(index);
        if (found != buckets_.end()) {
            return found->second;
        }
    }
    std::unique_lock guard(bucketsLock_);
    // Another thread may have added the bucket between the two locks; try_emplace() then leaves it
    // in place.
    auto [position, inserted] = buckets_.try_emplace(index, nullptr);
    if (inserted) {
        position->second = std::make_shared<Bucket>();
    }
    return position->second;
}

size_t RateLimiter::bucketCount() const {
    std::shared_lock guard(bucketsLock_);
    return buckets_.size();
}

int64_t RateLimiter::before() {
    if (permits_ == kUnlimited) {
        return 0;
    }
    int64_t now = clock_();
    int64_t index = now / window_;
    auto previousCounter = counter(index - 1);
    auto currentCounter = counter(index);
    // Refused calls stay in calls and raise later counts of this window, but only allowed ones
    // weigh on the next.
    int64_t count = currentCounter->calls.fetch_add(1) + 1;
    int64_t previous = previousCounter->allowed.load();
    int64_t waitMs = (index + 1) * window_ - now;
    if (previous == 0) {
        if (count > permits_) {
            return waitMs;
        }
        currentCounter->allowed.fetch_add(1);
        return 0;
    }
    // With 10 permits per 1000 ms, 8 calls allowed before and the fifth call at 250 ms: 8 * 0.75 +
    // 5 = 11, so it waits 750 ms.
    double estimate =
        static_cast<double>(previous) *
            (1.0 - static_cast<double>(now - index * window_) / static_cast<double>(window_)) +
        static_cast<double>(count);
    if (bucketCount() > 60) {
        bool expected = false;
        // One thread cleans while the others carry on; the flag is reset on failure too, or
        // cleaning would never happen again.
        if (cleaning_.compare_exchange_strong(expected, true)) {
            try {
                cleanBuckets(index);
            } catch (...) {
                cleaning_ = false;
                throw;
            }
            cleaning_ = false;
        }
    }
    if (estimate > permits_) {
        return waitMs;
    }
    currentCounter->allowed.fetch_add(1);
    return 0;
}

void RateLimiter::cleanBuckets(int64_t currentIndex) {
    std::unique_lock guard(bucketsLock_);
    if (buckets_.size() <= 10) {
        return;
    }
    // At index 100 this drops the buckets below 98.
    buckets_.erase(buckets_.begin(), buckets_.lower_bound(currentIndex - 2));
}

} // namespace kelpforge::core::http
