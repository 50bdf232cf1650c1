/*
 * Keeps the first stop signal in a lock-free atomic: the exchange succeeds only from 0, so later
 * signals change nothing.
 */
#include "core/util/StopRequest.hpp"

#include <atomic>

namespace kelpforge::core::util {
namespace {

std::atomic<int> requested{0};
static_assert(std::atomic<int>::is_always_lock_free, "written by a signal handler");

} // namespace

bool StopRequest::request(int signal) noexcept {
    int none = 0;
    return requested.compare_exchange_strong(none, signal);
}

int StopRequest::signal() noexcept {
    return requested.load();
}

} // namespace kelpforge::core::util
