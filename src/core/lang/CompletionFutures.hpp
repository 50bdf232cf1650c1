#pragma once

#include "core/lang/Future.hpp"
#include "core/lang/Limiter.hpp"
#include "core/util/Errors.hpp"
#include "logging/TavoroLogger.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace kelpforge::core::lang {

// Gathers successful values of type T in a container C, then turns it into the result R.
template <class T, class C, class R>
struct Collector {
    std::function<C()> make;
    std::function<void(C&, const T&)> add;
    std::function<R(C&)> finish;
};

namespace collectors {

// Values in the order they are added (for all(): completion order).
template <class T>
Collector<T, std::vector<T>, std::vector<T>> toList() {
    return {[] { return std::vector<T>{}; },
            [](std::vector<T>& list, const T& value) { list.push_back(value); },
            [](std::vector<T>& list) { return std::move(list); }};
}

template <class T>
Collector<T, int64_t, int64_t> counting() {
    return {[] { return int64_t{0}; }, [](int64_t& count, const T&) { ++count; },
            [](int64_t& count) { return count; }};
}

} // namespace collectors

// Joining and sequencing of asynchronous results for the whole program.
class CompletionFutures {
public:
    using Step = std::function<Future<Unit>()>;

    // Joins results that run at the same time; values are collected in completion order. With
    // failOnError, any failure fails the join with one InvalidStateError joining every message.
    template <class T, class C, class R>
    static Future<R> all(const std::vector<Future<T>>& stages, Collector<T, C, R> collector,
                         bool failOnError);

    // Runs the steps one after another, each created only when the previous one completed;
    // completes with true.
    static Future<bool> chain(std::vector<Step> steps, bool stopOnError);

    // Runs step(item) for every item, at most `limit` at a time, starting them in the items'
    // order as earlier ones complete. A failed step (or one that throws) starts no more: the
    // result fails once the steps already started have completed, every failure joined as all()
    // joins them. The reference a step gets stays valid until the future it returns completes.
    template <class Item, class F>
    static Future<Unit> forEachLimited(std::vector<Item> items, size_t limit, F step);

    // Turns an error raised while starting an asynchronous operation into a failed result.
    template <class F>
    static auto handled(F supplier) -> decltype(supplier()) {
        using FutureType = decltype(supplier());
        try {
            return supplier();
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            return FutureType::failed(std::current_exception());
        }
    }

    static logging::TavoroLogger& logger();

private:
    static void logAggregation(size_t count, uintptr_t id);
    static void logResult(uintptr_t id, const std::exception_ptr& error, const std::string& result);
    static std::exception_ptr joinFailures(const std::vector<std::exception_ptr>& failures);
};

namespace detail {

// Only numbers and flags are shown: other values (texts, JSON, descriptors) may hold secrets.
template <class T>
std::string describeValue(const T& value) {
    if constexpr (std::is_arithmetic_v<T>) {
        return std::to_string(value);
    } else {
        return "<value>";
    }
}

} // namespace detail

template <class T, class C, class R>
Future<R> CompletionFutures::all(const std::vector<Future<T>>& stages, Collector<T, C, R> collector,
                                 bool failOnError) {
    if (stages.empty()) {
        logger().finest([] { return "Skipping execution since there is no promise"; });
        C empty = collector.make();
        return Future<R>::completed(collector.finish(empty));
    }
    struct Join {
        std::mutex lock; // guards container, failures and remaining
        C container;
        std::vector<std::exception_ptr> failures;
        size_t remaining;
        Promise<R> result;
        Collector<T, C, R> collector;
        bool failOnError;
    };
    auto join = std::make_shared<Join>();
    join->container = collector.make();
    join->remaining = stages.size();
    join->collector = std::move(collector);
    join->failOnError = failOnError;
    auto id = reinterpret_cast<uintptr_t>(join.get());
    logAggregation(stages.size(), id);
    for (const auto& stage : stages) {
        stage.onComplete([join, id](const T* value, std::exception_ptr error) {
            if (logger().isLoggable(logging::Level::FINEST)) {
                logResult(id, error, value != nullptr ? detail::describeValue(*value) : "null");
                if (error) {
                    logger().log(logging::Level::FINEST, util::errors::message(error), error);
                }
            }
            bool last = false;
            {
                std::lock_guard guard(join->lock);
                try {
                    if (error) {
                        join->failures.push_back(util::errors::unwrap(error));
                    } else {
                        join->collector.add(join->container, *value);
                    }
                } catch (...) {
                    join->failures.push_back(std::current_exception());
                }
                last = --join->remaining == 0;
            }
            if (!last) {
                return;
            }
            // The last part owns the join from here: completing runs the join's continuations,
            // which must not run under its lock.
            if (join->failOnError && !join->failures.empty()) {
                join->result.fail(joinFailures(join->failures));
                return;
            }
            try {
                join->result.complete(join->collector.finish(join->container));
            } catch (...) {
                join->result.fail(std::current_exception());
            }
        });
    }
    return join->result.future();
}

template <class Item, class F>
Future<Unit> CompletionFutures::forEachLimited(std::vector<Item> items, size_t limit, F step) {
    if (items.empty()) {
        return Future<Unit>::completed({});
    }
    struct Run {
        Run(std::vector<Item> all, F function) : step(std::move(function)) {
            items.reserve(all.size());
            for (auto& item : all) {
                items.emplace_back(std::move(item));
            }
        }

        // Each item is dropped once its step completed: a run of thousands otherwise held every
        // one of them (a parsed object, say) until the last step.
        std::vector<std::optional<Item>> items;
        F step;
        std::atomic<bool> stopped{false};
        std::mutex lock; // guards failures and remaining
        std::vector<std::exception_ptr> failures;
        size_t remaining = 0;
        Promise<Unit> result;

        // Counts one item as done; the last one settles the result, outside the lock.
        void settle(std::exception_ptr error) {
            std::vector<std::exception_ptr> seen;
            {
                std::lock_guard guard(lock);
                if (error) {
                    failures.push_back(util::errors::unwrap(error));
                }
                if (--remaining > 0) {
                    return;
                }
                seen.swap(failures);
            }
            if (seen.empty()) {
                result.complete(Unit{});
            } else {
                result.fail(joinFailures(seen));
            }
        }
    };
    auto run = std::make_shared<Run>(std::move(items), std::move(step));
    run->remaining = run->items.size();
    auto result = run->result.future();
    Limiter limiter(limit);
    for (size_t i = 0; i < run->items.size(); ++i) {
        // The bookkeeping is done before the limiter sees the step complete, so a failure stops
        // the steps it would start next.
        (void)limiter.submit([run, i]() -> Future<Unit> {
            if (run->stopped) {
                run->items[i].reset();
                run->settle(nullptr);
                return Future<Unit>::completed({});
            }
            Promise<Unit> done;
            auto settle = [run, done, i](std::exception_ptr error) {
                if (error) {
                    run->stopped = true;
                }
                run->items[i].reset(); // only this step touched element i
                run->settle(error);
                done.complete(Unit{});
            };
            try {
                run->step(*run->items[i])
                    .onComplete([settle](const auto*, std::exception_ptr error) {
                        settle(std::move(error));
                    });
            } catch (...) {
                settle(std::current_exception());
            }
            return done.future();
        });
    }
    return result;
}

} // namespace kelpforge::core::lang
