#pragma once

#include "core/lang/Future.hpp"

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace kelpforge::core::lang {

// At most `limit` asynchronous operations in flight; the others wait in the order they were
// submitted and start as earlier ones complete. Waiting costs no thread: an operation starts on
// the submitting thread or on the one that completed an earlier operation, never under a lock.
// One thread at a time starts waiting operations, in a loop, so operations that complete at once
// do not deepen the stack however many wait. Copies share one limit.
class Limiter {
public:
    explicit Limiter(size_t limit);

    // Runs start() (returning a Future) once a place is free; the place is given back when that
    // future completes, before the returned result completes. A throwing start() fails the result.
    template <class F>
    auto submit(F start) -> decltype(start());

    size_t limit() const;

private:
    struct Core;
    // Runs one waiting operation; calls done(core) once that operation completed.
    using Launch = std::function<void(const std::shared_ptr<Core>&)>;
    void enqueue(Launch launch);
    static void release(const std::shared_ptr<Core>& core);
    static void drain(const std::shared_ptr<Core>& core);

    std::shared_ptr<Core> core_;
};

template <class F>
auto Limiter::submit(F start) -> decltype(start()) {
    using FutureType = decltype(start());
    using T = typename FutureType::value_type;
    Promise<T> result;
    enqueue([result, start = std::move(start)](const std::shared_ptr<Core>& core) mutable {
        FutureType running;
        try {
            running = start();
        } catch (...) {
            release(core);
            result.fail(std::current_exception());
            return;
        }
        running.onComplete([core, result](const T* value, std::exception_ptr error) {
            release(core);
            if (error) {
                result.fail(std::move(error));
            } else {
                result.complete(*value);
            }
        });
    });
    return result.future();
}

} // namespace kelpforge::core::lang
