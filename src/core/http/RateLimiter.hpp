#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>

namespace kelpforge::core::http {

// A sliding-window counter of calls: `permits` calls per `window` milliseconds, the previous
// window weighing by the part of it that the window ending now still covers. Refused calls
// count in their own window, but only allowed calls weigh as the previous window: otherwise a
// caller retrying after each refusal would keep a limit of one call refused for ever.
class RateLimiter {
public:
    // Milliseconds since the epoch.
    using Clock = std::function<int64_t()>;
    // permits of 2147483647 switch the limit off.
    static constexpr int32_t kUnlimited = 2147483647;

    static int64_t systemClock();

    // Throws InvalidArgumentError for permits below 1 or a window of 0 ms or less.
    RateLimiter(int32_t permits, int32_t window, Clock clock = &RateLimiter::systemClock);

    // 0 when the call may go now, else the milliseconds to wait before asking again. Every call
    // counts in the current window, allowed or not (unless the limit is off).
    int64_t before();
    // Drops the windows older than the two before currentIndex, once more than 10 are kept.
    void cleanBuckets(int64_t currentIndex);

    int32_t permits() const { return permits_; }
    int32_t window() const { return window_; }
    int64_t now() const { return clock_(); }
    size_t bucketCount() const;

private:
    struct Bucket {
        std::atomic<int64_t> calls{0};
        std::atomic<int64_t> allowed{0};
    };
    using Counter = std::shared_ptr<Bucket>;
    Counter counter(int64_t index);

    const int32_t permits_;
    const int32_t window_;
    const Clock clock_;
    // Look-ups share the lock; only creating or pruning a window takes it alone.
    mutable std::shared_mutex bucketsLock_; // guards the map buckets_ (not the counters)
    std::map<int64_t, Counter> buckets_;
    std::atomic<bool> cleaning_{false};
};

} // namespace kelpforge::core::http
