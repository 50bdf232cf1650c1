#pragma once

#include "core/configuration/Option.hpp"
#include "core/descriptor/Manifest.hpp"
#include "core/http/JsonHttpResponse.hpp"
#include "core/json/JsonRecord.hpp"
#include "core/lang/Future.hpp"
#include "core/lang/ScheduledExecutor.hpp"
#include "core/service/Lazy.hpp"
#include "core/service/alveolus/AlveolusHandler.hpp"
#include "logging/TavoroLogger.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelpforge::core::kube {
class HttpKubeClient;
class KubeClient;
} // namespace kelpforge::core::kube

namespace kelpforge::core::service::alveolus {

class ConditionJsonEvaluator;

// Waits, after apply or delete, until the cluster has caught up with one descriptor: its objects
// exist (or are all gone), then every await-condition group of the running command holds. Polls
// at a fixed rate on the scheduler it is given, against one deadline for the whole wait. Holds
// no state between calls; what a wait needs is held by its tasks, never by the service.
class ConditionAwaiter {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.service.alveolus.ConditionAwaiter";

    using Manifest = descriptor::Manifest;
    using LoadedDescriptor = AlveolusHandler::LoadedDescriptor;
    using Clock = lang::ScheduledExecutor::Clock;
    // One test of the cluster: true when the awaited state is reached.
    using Check = std::function<lang::Future<bool>()>;

    // One polling task: its result, and the stop of its periodic schedule. Stopping fails a
    // pending result with a CancelledError, so nothing waits for ever on an abandoned task.
    class CancellableRetriableTask {
    public:
        struct State;

        explicit CancellableRetriableTask(std::shared_ptr<State> state);
        const lang::Future<lang::Unit>& future() const;
        void cancel() const;
        const std::shared_ptr<State>& state() const { return state_; }

    private:
        std::shared_ptr<State> state_;
    };

    explicit ConditionAwaiter(Registry& registry);

    static const configuration::OptionTable<ConditionAwaiter>& options();
    // Refuses a polling period that is not positive.
    void init();

    // Completes once the descriptor is in the awaited state, or fails: with the time-out
    // ("Timeout awaiting <entry name>, condition: <description>", InvalidArgumentError), with
    // the joined failures of several groups, or with a CancelledError when the scheduler stops
    // first. Completes at once, sending nothing, when nothing is awaited for this command.
    lang::Future<lang::Unit> await(const std::string& command, const LoadedDescriptor& descriptor,
                                   const std::shared_ptr<lang::ScheduledExecutor>& scheduler,
                                   int64_t timeoutMs) const;

    // One polling task on its own (await builds on it): `check` runs one period after the call,
    // then every period while no earlier check is still waiting for its answer, until a true
    // answer, or a false or failed answer after the deadline (the time-out error).
    CancellableRetriableTask withRetry(const std::shared_ptr<lang::ScheduledExecutor>& scheduler,
                                       Clock::time_point deadline,
                                       const LoadedDescriptor& descriptor,
                                       const std::string& description, Check check) const;

    // The condition on one live object; an evaluation that raises answers true for MISSING and
    // false otherwise (retried).
    bool evaluate(const Manifest::AwaitCondition& condition, const json::Json& object) const;

    int64_t retryInterval() const { return awaitTimeout_; }

    // Whether a response was answered by the dry-run mode of the cluster connection.
    static bool isDryRun(const std::vector<http::JsonHttpResponse>& responses);

private:
    std::shared_ptr<logging::TavoroLogger> log_;
    Lazy<kube::KubeClient> kube_;
    Lazy<kube::HttpKubeClient> api_;
    Lazy<ConditionJsonEvaluator> jsonEvaluator_;
    int64_t awaitTimeout_ = 500; // the polling period, milliseconds
};

} // namespace kelpforge::core::service::alveolus
