#pragma once

#include "core/lang/ScheduledExecutor.hpp"

#include <memory>
#include <mutex>

namespace kelpforge::core::service {

// Produces the run's one shared scheduler (polling, re-checks, pauses) and disposes of it when the
// registry closes. The executor, and its thread, exist only once somebody asks for them.
class Scheduler {
public:
    static constexpr const char* kClassName = "io.tavoro.kelpforge.core.service.Scheduler";
    static constexpr const char* kThreadName = "io.tavoro.kelpforge.core.service.Scheduler";

    // The shared scheduler, made on first call.
    std::shared_ptr<lang::ScheduledExecutor> scheduledExecutorService();

    // Stops the scheduler at once and waits at most one second for its thread; never raises.
    static void release(lang::ScheduledExecutor& executor);

    // Registry close: releases the scheduler when it was made.
    void close();

private:
    std::mutex mutex_; // guards executor_
    std::shared_ptr<lang::ScheduledExecutor> executor_;
};

} // namespace kelpforge::core::service
