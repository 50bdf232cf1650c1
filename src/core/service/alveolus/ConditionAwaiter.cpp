/*
 * Polls the Kubernetes API until a descriptor's objects exist (or, for a delete, are gone) and
 * until the manifest's conditions for the command hold. await() selects the matching condition
 * groups, gathers what the checks need in one shared Wait, and starts the groups only after the
 * existence check has succeeded. Each check runs as a task with its own fixed-rate schedule, and
 * callers wait on futures instead of blocking. The tasks of a group are joined by allOf or anyOf,
 * and the groups are then joined into one result. A task ends once, through State::end, whether by
 * success, timeout, cancellation or scheduler shutdown.
 */
#include "core/service/alveolus/ConditionAwaiter.hpp"

#include "core/kube/HttpKubeClient.hpp"
#include "core/kube/KubeClient.hpp"
#include "core/lang/CompletionFutures.hpp"
#include "core/service/alveolus/ConditionJsonEvaluator.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Once.hpp"
#include "core/util/Text.hpp"
#include "logging/TavoroLoggers.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

namespace kelpforge::core::service::alveolus {

using descriptor::Manifest;
using lang::CancelledError;
using lang::Future;
using lang::Promise;
using lang::ScheduledExecutor;
using lang::Unit;
using logging::Level;
using util::InvalidArgumentError;

namespace {

// What every task of one descriptor's wait shares. Holds the scheduler weakly: the ticks live in
// the scheduler's own queue.
struct Wait {
    std::shared_ptr<logging::TavoroLogger> log;
    std::shared_ptr<kube::KubeClient> kube;
    // Stays null when the wait comes from withRetry, whose check is supplied by the caller; only
    // awaitCondition dereferences it.
    std::shared_ptr<ConditionJsonEvaluator> evaluator;
    std::weak_ptr<ScheduledExecutor> scheduler;
    // One absolute limit for all phases of the wait. With a timeout of 60000 ms, an existence
    // check that takes 20 s leaves the conditions 40 s.
    ConditionAwaiter::Clock::time_point deadline;
    std::chrono::milliseconds period;
    std::string entryName;
    std::string content;
    std::string extension;
    std::string resource;
    std::string uri;
    // Reads answered locally: absence can never be seen, so a delete counts as done.
    bool dryRunConnection = false;

    // The descriptor as log lines show it: entry, where it comes from and the objects it holds,
    // never their content (prepared content holds resolved secrets). Built on first use only.
    const std::string& label() const {
        labelOnce_.run([this] {
            std::string objects;
            // The label serves log lines only, so content that cannot be parsed becomes a
            // placeholder and the exception never reaches the task that is logging.
            try {
                auto parsed = kube->toJson(content, extension);
                std::vector<std::string> names;
                // A descriptor may hold one object or a list; both end up as a comma-separated
                // list of names.
                if (parsed.is_array()) {
                    for (const auto& item : parsed) {
                        names.push_back(ConditionJsonEvaluator::objectName(item));
                    }
                } else {
                    names.push_back(ConditionJsonEvaluator::objectName(parsed));
                }
                objects = util::text::join(names, ", ");
            } catch (...) {
                objects = "unreadable content";
            }
            labelText_ = "'" + entryName + "' (" + resource + " from " + uri + ": " + objects + ")";
        });
        return labelText_;
    }

    // Built from the entry name and the condition alone, so reporting a timeout does not parse the
    // content again.
    std::string timeoutMessage(const std::string& description) const {
        return "Timeout awaiting " + entryName + ", condition: " + description;
    }

private:
    // Mutable because tasks share the Wait as a pointer to const, and several of them may ask for
    // the label at the same time.
    mutable util::Once labelOnce_;
    mutable std::string labelText_; // written once under labelOnce_
};

// Turns an evaluation that throws into a plain answer, so an object that lacks the wanted field
// does not fail the task. For MISSING an exception means the condition holds; for other operators
// it means not yet, and polling goes on until the deadline.
bool evaluateOn(const ConditionJsonEvaluator& evaluator, logging::TavoroLogger& log,
                const Manifest::AwaitCondition& condition, const json::Json& object) {
    try {
        return evaluator.evaluate(condition, object);
    } catch (const std::exception&) {
        if (condition.getOperatorType() == Manifest::JsonPointerOperator::MISSING) {
            return true;
        }
        auto error = std::current_exception();
        log.finest([&] {
            return util::errors::message(error) + " (awaiting on " + condition.toString() + ")";
        });
        return false;
    }
}

} // namespace

// One polling task. The tick closure in the scheduler's queue owns the state while the task
// runs; the state holds the schedule handle back, and ending the task drops that handle, so the
// pair is freed once the scheduler lets go of the tick.
struct ConditionAwaiter::CancellableRetriableTask::State {
    State(std::shared_ptr<const Wait> wait, std::string description, Check check)
        : wait(std::move(wait)), description(std::move(description)), check(std::move(check)),
          result(promise.future()) {}

    std::shared_ptr<const Wait> wait;
    const std::string description;
    const Check check;
    // Must stay declared before result: members are initialised in declaration order, and the
    // constructor takes result from this promise.
    const Promise<Unit> promise;
    const Future<Unit> result;
    std::atomic<bool> ending{false};   // set by whoever ends the task, once
    std::atomic<bool> checking{false}; // a check is waiting for its answer
    std::mutex lock;                   // guards schedule and stopped
    // Empty until start() stores the handle, and empty again once stop() has taken it out.
    std::optional<ScheduledExecutor::Scheduled<Unit>> schedule;
    // Remembers a stop that came before start() had stored the handle, so that start() can cancel
    // it itself.
    bool stopped = false;

    // Takes self as a shared pointer because the tick closure must own the state; nothing else has
    // to keep the task alive while it runs.
    void start(const std::shared_ptr<State>& self, ScheduledExecutor& scheduler) {
        ScheduledExecutor::Scheduled<Unit> handle;
        try {
            // The period is also the initial delay: at 500 ms the ticks fall at 500, 1000, 1500 ms
            // and so on.
            handle = scheduler.scheduleAtFixedRate(wait->period, wait->period,
                                                   [self] { self->tick(self); });
        } catch (const std::exception& e) {
            // A scheduler that refuses the work gives a failed future rather than an exception, so
            // callers have a single way to learn of errors.
            end(cancelledError(e.what()));
            return;
        }
        // A tick may already have run on a scheduler thread and ended the task before the handle
        // is stored here. That stop() found nothing to cancel, so the schedule would tick on if
        // the flag were not looked at under the same lock.
        bool stopNow;
        {
            std::lock_guard guard(lock);
            stopNow = stopped;
            if (!stopNow) {
                schedule = handle;
            }
        }
        if (stopNow) {
            handle.cancel();
        }
        // The schedule ends by itself only when the scheduler drops it (shut down).
        std::weak_ptr<State> weak = self;
        // Holds the state weakly, because the state owns the handle and a strong reference would
        // close a cycle. After a normal end the callback has no effect, since end() acts only
        // once.
        handle.future().onComplete([weak](const Unit*, const std::exception_ptr&) {
            if (auto state = weak.lock()) {
                state->end(state->cancelledError("the scheduler stopped"));
            }
        });
    }

    // Sends at most one request at a time. With a 500 ms period and an answer that takes 1200 ms,
    // the check sent at 500 ms makes the ticks at 1000 and 1500 ms pass without a request; the
    // answer arrives at 1700 ms and the next check goes out at 2000 ms.
    void tick(const std::shared_ptr<State>& self) {
        if (ending.load()) {
            stop();
            return;
        }
        // Testing and setting in one step means that of two overlapping ticks only one can send a
        // request.
        if (checking.exchange(true)) {
            // The previous check has not answered: no second request, but a request that never
            // answers must not outlive the deadline either.
            if (ConditionAwaiter::Clock::now() > wait->deadline) {
                wait->log->finest([&] {
                    return "Timeout on condition " + wait->label() + ": " + description +
                           " (no answer yet)";
                });
                end(std::make_exception_ptr(
                    InvalidArgumentError(wait->timeoutMessage(description))));
            }
            return;
        }
        auto answer = lang::CompletionFutures::handled([this] { return check(); });
        // The callback owns self, so the state is still there when an answer arrives after the
        // schedule was cancelled.
        answer.onComplete([self](const bool* value, const std::exception_ptr& error) {
            // Judged before the next tick may ask again: cleared first, a tick between the two
            // sent a second read for a condition this answer had already reached.
            self->onAnswer(value, error);
            self->checking.store(false);
        });
    }

    // Decides what one answer means: true ends the task with success, even past the deadline;
    // false or an error is logged and retried until the answer comes late, which ends the task
    // with a timeout.
    void onAnswer(const bool* value, const std::exception_ptr& error) {
        if (ending.load()) {
            stop();
            return;
        }
        // The deadline is looked at only on ticks and answers, so a timeout is reported somewhat
        // after it. With a period of 500 ms and a deadline at 1200 ms, the tick at 1500 ms still
        // sends a check: true succeeds, false times out.
        bool late = ConditionAwaiter::Clock::now() > wait->deadline;
        if (error) {
            wait->log->log(Level::FINEST, error, [&] {
                return "waiting for " + wait->label() + ": " + util::errors::message(error);
            });
            if (late) {
                // The last read error goes into the timeout error, so the reason for the failing
                // reads is not lost.
                end(std::make_exception_ptr(
                    InvalidArgumentError(wait->timeoutMessage(description), error)));
            }
            return;
        }
        // The value may be read only here, after the error branch has returned.
        if (*value) {
            wait->log->finest([&] {
                return "Condition for descriptor " + wait->label() + " reached: " + description;
            });
            end(nullptr);
            return;
        }
        if (late) {
            wait->log->finest(
                [&] { return "Timeout on condition " + wait->label() + ": " + description; });
            end(std::make_exception_ptr(InvalidArgumentError(wait->timeoutMessage(description))));
            return;
        }
        wait->log->finest([&] {
            return "Will retry the condition " + description + " for descriptor " + wait->label();
        });
    }

    // A different kind from the InvalidArgumentError of a timeout, so a receiver can tell a wait
    // that was given up from one that ran out of time.
    std::exception_ptr cancelledError(const std::string& why) const {
        return std::make_exception_ptr(CancelledError("Stopped awaiting " + wait->entryName +
                                                      ", condition: " + description + ": " + why));
    }

    // Ends the task once: the schedule stops first, then the result completes (no lock held).
    void end(const std::exception_ptr& error) {
        // An answer, a timeout, a cancel and a scheduler shutdown can arrive at the same time. The
        // first one decides the outcome, and the promise is not completed twice.
        if (ending.exchange(true)) {
            return;
        }
        stop();
        if (error) {
            promise.fail(error);
        } else {
            promise.complete(Unit{});
        }
    }

    // May be called repeatedly: the first call that finds the handle takes it, later ones find
    // none. Cancelling happens after the lock is released, because it may run callbacks attached
    // to the handle's future.
    void stop() {
        std::optional<ScheduledExecutor::Scheduled<Unit>> handle;
        {
            std::lock_guard guard(lock);
            stopped = true;
            handle.swap(schedule);
        }
        if (handle) {
            handle->cancel();
        }
    }
};

ConditionAwaiter::CancellableRetriableTask::CancellableRetriableTask(std::shared_ptr<State> state)
    : state_(std::move(state)) {}

const Future<Unit>& ConditionAwaiter::CancellableRetriableTask::future() const {
    return state_->result;
}

// Has no effect once the task has ended, so it may be called after a success. Copies of a task
// share one state, so cancelling one cancels them all.
void ConditionAwaiter::CancellableRetriableTask::cancel() const {
    state_->end(state_->cancelledError("no longer needed"));
}

namespace {

using Task = ConditionAwaiter::CancellableRetriableTask;

// Returns a task in every case; if the scheduler is already gone, the task's future has failed
// with CancelledError.
Task startPolling(const std::shared_ptr<const Wait>& wait, const std::string& description,
                  ConditionAwaiter::Check check) {
    auto state = std::make_shared<Task::State>(wait, description, std::move(check));
    Task task(state);
    // The locked pointer keeps the scheduler alive while start() uses it; afterwards only the weak
    // reference remains.
    if (auto scheduler = wait->scheduler.lock()) {
        state->start(state, *scheduler);
    } else {
        state->end(state->cancelledError("the scheduler stopped"));
    }
    return task;
}

// Only 404 counts as absent. With answers 200 and 404 neither direction is satisfied: not
// everything exists and not everything is gone, so polling goes on. An empty list of answers
// satisfies both at the first check.
Future<Unit> exists(const std::shared_ptr<const Wait>& wait, bool expected) {
    // The task object is dropped when this statement ends. The scheduled tick keeps the state
    // alive, and the caller holds a copy of the future.
    return startPolling(
               wait, "resource exists",
               [wait, expected] {
                   return wait->kube->getResources(wait->content, wait->extension)
                       .then([wait,
                              expected](const std::vector<http::JsonHttpResponse>& responses) {
                           auto gone = [](const http::JsonHttpResponse& response) {
                               return response.statusCode() == 404;
                           };
                           if (expected) {
                               return std::none_of(responses.begin(), responses.end(), gone);
                           }
                           // Absent only once every object is gone; a dry-run answer never is.
                           return wait->dryRunConnection || ConditionAwaiter::isDryRun(responses) ||
                                  std::all_of(responses.begin(), responses.end(), gone);
                       });
               })
        .future();
}

// Every object must be readable, but one matching object is enough. Answers 200 and 200 with a
// match in the second give true; 200 and 404 give false even if the first object matches.
Task awaitCondition(const Manifest::AwaitCondition& condition,
                    const std::shared_ptr<const Wait>& wait) {
    // The condition is captured by value because ticks run after the caller's group list may be
    // gone.
    return startPolling(wait, condition.toString(), [wait, condition] {
        return wait->kube->getResources(wait->content, wait->extension)
            .then([wait, condition](const std::vector<http::JsonHttpResponse>& responses) {
                // Tested before the statuses, so a dry-run answer counts as reached whatever its
                // status code.
                if (ConditionAwaiter::isDryRun(responses)) {
                    return true;
                }
                if (std::any_of(responses.begin(), responses.end(), [](const auto& response) {
                        return response.statusCode() != 200;
                    })) {
                    return false;
                }
                // With no answers at all this is false, unlike in exists(), so the task polls
                // until the deadline.
                return std::any_of(responses.begin(), responses.end(), [&](const auto& response) {
                    return evaluateOn(*wait->evaluator, *wait->log, condition, response.body());
                });
            });
    });
}

// ALL: every task completes before the group does; it fails with the first failed condition in
// manifest order.
Future<Unit> allOf(const std::vector<Task>& tasks) {
    struct Join {
        explicit Join(size_t count) : failures(count), remaining(count) {}
        std::vector<std::exception_ptr> failures; // each slot written by its own task only
        std::atomic<size_t> remaining;
        Promise<Unit> result;
    };
    auto join = std::make_shared<Join>(tasks.size());
    for (size_t i = 0; i < tasks.size(); ++i) {
        tasks[i].future().onComplete([join, i](const Unit*, const std::exception_ptr& error) {
            join->failures[i] = error;
            // fetch_sub returns the value before the subtraction, so the last of three tasks sees
            // 1 after the others saw 3 and 2. The acquire-release order lets that last task read
            // the failure slots of the others without a lock.
            if (join->remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) {
                return;
            }
            // Searches by slot, not by time: if the third condition fails first and the second
            // later, the second one's error is reported.
            auto failed = std::find_if(join->failures.begin(), join->failures.end(),
                                       [](const auto& failure) { return failure != nullptr; });
            if (failed != join->failures.end()) {
                join->result.fail(*failed);
            } else {
                join->result.complete(Unit{});
            }
        });
    }
    return join->result.future();
}

// ANY: the first task to complete decides, success or failure; the others stop polling.
Future<Unit> anyOf(const std::vector<Task>& tasks) {
    struct Race {
        std::atomic<bool> decided{false};
        // Weak, because each task's future holds the race through its callback; strong references
        // back would form a cycle.
        std::vector<std::weak_ptr<Task::State>> tasks;
        Promise<Unit> result;
    };
    auto race = std::make_shared<Race>();
    // The list must be complete before the first callback is registered. Tasks are already polling
    // and may have ended, and the callback reads the list without a lock.
    for (const auto& task : tasks) {
        race->tasks.push_back(task.state());
    }
    for (const auto& task : tasks) {
        task.future().onComplete([race](const Unit*, const std::exception_ptr& error) {
            // Ending the other tasks below runs this same callback for them; the flag makes those
            // calls return at once. The winner is in the list too, but its own end() has already
            // taken effect.
            if (race->decided.exchange(true)) {
                return;
            }
            for (const auto& weak : race->tasks) {
                if (auto other = weak.lock()) {
                    other->end(other->cancelledError("another condition of the group completed"));
                }
            }
            if (error) {
                race->result.fail(error);
            } else {
                race->result.complete(Unit{});
            }
        });
    }
    return race->result.future();
}

// Starts all conditions of the group together, each with its own reads, so three conditions cost
// up to three reads of the descriptor's objects per period.
Future<Unit> awaitGroup(const Manifest::AwaitConditions& group,
                        const std::shared_ptr<const Wait>& wait) {
    const auto& conditions = group.getConditions();
    // Besides meaning there is nothing to wait for, this keeps empty lists away from allOf and
    // anyOf, whose results would never complete.
    if (!conditions || conditions->empty()) {
        return Future<Unit>::completed(Unit{});
    }
    std::vector<Task> tasks;
    tasks.reserve(conditions->size());
    for (const auto& condition : *conditions) {
        tasks.push_back(awaitCondition(condition, wait));
    }
    return group.getOperator() == Manifest::ConditionOperator::ALL ? allOf(tasks) : anyOf(tasks);
}

// Groups run side by side rather than in sequence, and they share the deadline in wait.
Future<Unit> awaitGroups(const std::vector<Manifest::AwaitConditions>& groups,
                         const std::shared_ptr<const Wait>& wait) {
    if (groups.empty()) {
        return Future<Unit>::completed(Unit{});
    }
    if (groups.size() == 1) {
        // Its own failure, time-out message and kind unchanged.
        return awaitGroup(groups.front(), wait);
    }
    std::vector<Future<Unit>> results;
    results.reserve(groups.size());
    for (const auto& group : groups) {
        results.push_back(awaitGroup(group, wait));
    }
    return lang::CompletionFutures::all(results, lang::collectors::counting<Unit>(), true)
        .then([](const int64_t&) { return Unit{}; });
}

} // namespace

ConditionAwaiter::ConditionAwaiter(Registry& registry)
    : log_(logging::TavoroLoggers::getLogger(kClassName)), kube_(registry), api_(registry),
      jsonEvaluator_(registry) {}

// awaitTimeout_ holds the pause between checks, not the time limit; the limit reaches await() as
// timeoutMs and withRetry() as a deadline.
const configuration::OptionTable<ConditionAwaiter>& ConditionAwaiter::options() {
    using configuration::option;
    static const configuration::OptionTable<ConditionAwaiter> table{
        kClassName,
        {option(&ConditionAwaiter::awaitTimeout_, "retryInterval",
                "kelpforge.awaiter.retryInterval", "500",
                "How often, in milliseconds, a descriptor check is retried; a larger value "
                "reduces the pressure on the Kubernetes API server (rate limiting for example). "
                "It is also the delay before the first check.")}};
    return table;
}

void ConditionAwaiter::init() {
    // The value becomes the period of a fixed-rate schedule, which cannot be zero or negative.
    if (awaitTimeout_ <= 0) {
        throw InvalidArgumentError("Invalid value '" + std::to_string(awaitTimeout_) +
                                   "' for key 'kelpforge.awaiter.retryInterval': use a positive "
                                   "number of milliseconds");
    }
}

Future<Unit> ConditionAwaiter::await(const std::string& command, const LoadedDescriptor& descriptor,
                                     const std::shared_ptr<ScheduledExecutor>& scheduler,
                                     int64_t timeoutMs) const {
    const auto& entry = descriptor.getConfiguration();
    std::vector<Manifest::AwaitConditions> groups;
    if (const auto& all = entry.getAwaitConditions()) {
        for (const auto& group : *all) {
            // A group that names no command belongs to apply; case does not matter. For "apply", a
            // group without a command and one with "Apply" are kept, while one with "delete" is
            // skipped.
            if (util::text::equalsIgnoreCase(group.getCommand().value_or("apply"), command)) {
                groups.push_back(group);
            }
        }
    }
    // Nothing to wait for, so no schedule is created and the API is not read.
    if (!entry.isAwait() && groups.empty()) {
        return Future<Unit>::completed(Unit{});
    }
    return lang::CompletionFutures::handled([&] {
        auto wait = std::make_shared<Wait>();
        // Fixed once, before any task starts, so later phases do not get a fresh allowance.
        wait->deadline =
            ScheduledExecutor::after(Clock::now(), std::chrono::milliseconds(timeoutMs));
        wait->log = log_;
        wait->kube = kube_.get();
        wait->evaluator = jsonEvaluator_.get();
        wait->scheduler = scheduler;
        wait->period = std::chrono::milliseconds(awaitTimeout_);
        wait->entryName = entry.getName().value_or("null");
        wait->content = descriptor.getContent();
        wait->extension = descriptor.getExtension();
        wait->resource = descriptor.getResource();
        wait->uri = descriptor.getUri();
        if (!entry.isAwait()) {
            return awaitGroups(groups, wait);
        }
        bool absence = command == "delete";
        // Asked only for a delete, since exists() reads the flag only when it waits for absence.
        wait->dryRunConnection = absence && api_->isDryRun();
        std::shared_ptr<const Wait> shared = wait;
        // The conditions start after the objects are there or gone, within the time that is left.
        // The closure owns the groups and the Wait, as this call has returned by then.
        return exists(shared, !absence).compose([groups = std::move(groups), shared](const Unit&) {
            return awaitGroups(groups, shared);
        });
    });
}

// One marked answer is enough to treat the whole read as a dry run. A missing header or an empty
// list gives false.
bool ConditionAwaiter::isDryRun(const std::vector<http::JsonHttpResponse>& responses) {
    return std::any_of(responses.begin(), responses.end(), [](const auto& response) {
        auto value = response.headers().firstValue("x-dry-run");
        return value && util::text::equalsIgnoreCase(*value, "true");
    });
}

// Polls a check supplied by the caller, with the same retry, timeout and logging rules as await().
// The deadline is absolute, so several calls can share one. The returned task lets the caller
// cancel; dropping it does not stop the polling.
ConditionAwaiter::CancellableRetriableTask
ConditionAwaiter::withRetry(const std::shared_ptr<ScheduledExecutor>& scheduler,
                            Clock::time_point deadline, const LoadedDescriptor& descriptor,
                            const std::string& description, Check check) const {
    auto wait = std::make_shared<Wait>();
    wait->deadline = deadline;
    wait->log = log_;
    wait->kube = kube_.get();
    wait->scheduler = scheduler;
    wait->period = std::chrono::milliseconds(awaitTimeout_);
    wait->entryName = descriptor.getConfiguration().getName().value_or("null");
    wait->content = descriptor.getContent();
    wait->extension = descriptor.getExtension();
    wait->resource = descriptor.getResource();
    wait->uri = descriptor.getUri();
    return startPolling(wait, description, std::move(check));
}

// Evaluates once, without polling, under the same rule for exceptions as the polled conditions.
bool ConditionAwaiter::evaluate(const Manifest::AwaitCondition& condition,
                                const json::Json& object) const {
    return evaluateOn(*jsonEvaluator_.get(), *log_, condition, object);
}
} // namespace kelpforge::core::service::alveolus
