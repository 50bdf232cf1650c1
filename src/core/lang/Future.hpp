#pragma once

#include "core/util/Errors.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelpforge::core::lang {

// The value of a future that carries no value.
struct Unit {
    bool operator==(const Unit&) const = default;
};

template <class T>
class Future;
template <class T>
class Promise;

namespace detail {

template <class T>
struct FutureState : std::enable_shared_from_this<FutureState<T>> {
    std::mutex mutex; // guards completed, value, error and continuations
    std::condition_variable doneSignal;
    bool completed = false;
    std::optional<T> value;
    std::exception_ptr error;
    std::vector<std::function<void()>> continuations;

    // Completes once; runs the continuations outside the lock, on the completing thread.
    bool finish(std::optional<T> result, std::exception_ptr failure) {
        // Continuations hold the state weakly; one of them may drop the last other owner.
        auto self = this->shared_from_this();
        std::vector<std::function<void()>> toRun;
        {
            std::lock_guard guard(mutex);
            if (completed) {
                return false;
            }
            value = std::move(result);
            error = std::move(failure);
            completed = true;
            toRun.swap(continuations);
        }
        doneSignal.notify_all();
        for (auto& continuation : toRun) {
            continuation();
        }
        return true;
    }

    // Runs the callback once complete: at once when already complete, else on the completer.
    void subscribe(std::function<void()> callback) {
        {
            std::lock_guard guard(mutex);
            if (!completed) {
                continuations.push_back(std::move(callback));
                return;
            }
        }
        callback();
    }
};

template <class R>
struct FutureValue {
    using type = R;
};
template <>
struct FutureValue<void> {
    using type = Unit;
};

template <class T>
struct IsFuture : std::false_type {};
template <class T>
struct IsFuture<Future<T>> : std::true_type {
    using value_type = T;
};

} // namespace detail

// The producing side of an asynchronous result, completed exactly once.
template <class T>
class Promise {
public:
    Promise() : state_(std::make_shared<detail::FutureState<T>>()) {}

    Future<T> future() const { return Future<T>(state_); }
    bool complete(T value) const { return state_->finish(std::move(value), nullptr); }
    bool fail(std::exception_ptr error) const {
        return state_->finish(std::nullopt, std::move(error));
    }
    template <class E>
    bool fail(E error) const {
        return fail(std::make_exception_ptr(std::move(error)));
    }
    // Completes with the outcome of another future, once that one completes.
    void follow(const Future<T>& other) const;

private:
    std::shared_ptr<detail::FutureState<T>> state_;
};

// An asynchronous result. Continuations run on the thread that completes it, or at once on the
// registering thread when it is already complete; never while a lock is held. An exception thrown
// by a continuation fails the derived future and goes no further.
template <class T>
class Future {
public:
    using value_type = T;

    Future() = default;

    static Future completed(T value) {
        Promise<T> promise;
        promise.complete(std::move(value));
        return promise.future();
    }
    static Future failed(std::exception_ptr error) {
        Promise<T> promise;
        promise.fail(std::move(error));
        return promise.future();
    }
    template <class E>
    requires std::is_base_of_v<std::exception, E>
    static Future failed(E error) { return failed(std::make_exception_ptr(std::move(error))); }

    bool valid() const { return state_ != nullptr; }
    bool isDone() const {
        std::lock_guard guard(state_->mutex);
        return state_->completed;
    }
    bool isFailed() const {
        std::lock_guard guard(state_->mutex);
        return state_->completed && state_->error != nullptr;
    }

    // Blocks until complete; returns the value or rethrows the failure.
    T get() const {
        std::unique_lock guard(state_->mutex);
        state_->doneSignal.wait(guard, [this] { return state_->completed; });
        if (state_->error) {
            std::rethrow_exception(state_->error);
        }
        return *state_->value;
    }
    // Like get(), but throws TimeoutError when the result is not there in time.
    T get(std::chrono::milliseconds timeout) const {
        std::unique_lock guard(state_->mutex);
        if (!state_->doneSignal.wait_for(guard, timeout, [this] { return state_->completed; })) {
            throw util::TimeoutError("Timed out after " + std::to_string(timeout.count()) + " ms");
        }
        if (state_->error) {
            std::rethrow_exception(state_->error);
        }
        return *state_->value;
    }
    // Blocks until complete without looking at the outcome; false on time-out.
    bool wait(std::chrono::milliseconds timeout) const {
        std::unique_lock guard(state_->mutex);
        return state_->doneSignal.wait_for(guard, timeout, [this] { return state_->completed; });
    }
    // The failure once complete (null on success); call only when isDone().
    std::exception_ptr error() const {
        std::lock_guard guard(state_->mutex);
        return state_->error;
    }

    // Low-level: f(const T* value, std::exception_ptr error), value null on failure.
    template <class F>
    void onComplete(F f) const {
        // Held weakly: a state that owned itself through its continuations would never be
        // freed when it never completes (an exchange dropped when its client closes).
        std::weak_ptr<detail::FutureState<T>> weak = state_;
        state_->subscribe([weak, f = std::move(f)]() mutable {
            if (auto state = weak.lock()) {
                f(state->error ? nullptr : &*state->value, state->error);
            }
        });
    }

    // Maps the value: f(const T&) -> U (void gives Unit).
    template <class F>
    auto then(F f) const {
        using R = std::invoke_result_t<F, const T&>;
        using U = typename detail::FutureValue<R>::type;
        Promise<U> next;
        onComplete([next, f = std::move(f)](const T* value, std::exception_ptr error) mutable {
            if (error) {
                next.fail(error);
                return;
            }
            try {
                if constexpr (std::is_void_v<R>) {
                    f(*value);
                    next.complete(Unit{});
                } else {
                    next.complete(f(*value));
                }
            } catch (...) {
                next.fail(std::current_exception());
            }
        });
        return next.future();
    }

    // Chains another asynchronous step: f(const T&) -> Future<U>.
    template <class F>
    auto compose(F f) const {
        using R = std::invoke_result_t<F, const T&>;
        static_assert(detail::IsFuture<R>::value, "compose needs a function returning a Future");
        using U = typename detail::IsFuture<R>::value_type;
        Promise<U> next;
        onComplete([next, f = std::move(f)](const T* value, std::exception_ptr error) mutable {
            if (error) {
                next.fail(error);
                return;
            }
            try {
                next.follow(f(*value));
            } catch (...) {
                next.fail(std::current_exception());
            }
        });
        return next.future();
    }

    // Turns either outcome into a value: f(const T* value, std::exception_ptr error) -> U.
    template <class F>
    auto handle(F f) const {
        using R = std::invoke_result_t<F, const T*, std::exception_ptr>;
        using U = typename detail::FutureValue<R>::type;
        Promise<U> next;
        onComplete([next, f = std::move(f)](const T* value, std::exception_ptr error) mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    f(value, error);
                    next.complete(Unit{});
                } else {
                    next.complete(f(value, error));
                }
            } catch (...) {
                next.fail(std::current_exception());
            }
        });
        return next.future();
    }

    // Observes the outcome and passes it on unchanged (a throwing observer fails the result
    // when the source succeeded).
    template <class F>
    Future<T> whenComplete(F f) const {
        Promise<T> next;
        onComplete([next, f = std::move(f)](const T* value, std::exception_ptr error) mutable {
            try {
                f(value, error);
            } catch (...) {
                if (!error) {
                    next.fail(std::current_exception());
                    return;
                }
            }
            if (error) {
                next.fail(error);
            } else {
                next.complete(*value);
            }
        });
        return next.future();
    }

    // Recovers from a failure: f(std::exception_ptr) -> T.
    template <class F>
    Future<T> exceptionally(F f) const {
        Promise<T> next;
        onComplete([next, f = std::move(f)](const T* value, std::exception_ptr error) mutable {
            if (!error) {
                next.complete(*value);
                return;
            }
            try {
                next.complete(f(error));
            } catch (...) {
                next.fail(std::current_exception());
            }
        });
        return next.future();
    }

private:
    friend class Promise<T>;
    explicit Future(std::shared_ptr<detail::FutureState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::FutureState<T>> state_;
};

template <class T>
void Promise<T>::follow(const Future<T>& other) const {
    auto state = state_;
    other.onComplete([state](const T* value, std::exception_ptr error) {
        if (error) {
            state->finish(std::nullopt, error);
        } else {
            state->finish(*value, nullptr);
        }
    });
}

} // namespace kelpforge::core::lang
