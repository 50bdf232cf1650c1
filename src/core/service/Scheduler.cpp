#include "core/service/Scheduler.hpp"

namespace kelpforge::core::service {

std::shared_ptr<lang::ScheduledExecutor> Scheduler::scheduledExecutorService() {
    std::lock_guard guard(mutex_);
    if (!executor_) {
        executor_ = std::make_shared<lang::ScheduledExecutor>(kThreadName);
    }
    return executor_;
}

void Scheduler::release(lang::ScheduledExecutor& executor) {
    executor.shutdownNow();
    // Whether the running task ended in time changes nothing: the executor joins its thread when
    // its last holder lets go.
    (void)executor.awaitTermination(std::chrono::seconds(1));
}

void Scheduler::close() {
    std::shared_ptr<lang::ScheduledExecutor> executor;
    {
        std::lock_guard guard(mutex_);
        executor = executor_;
    }
    if (executor) {
        release(*executor);
    }
}

} // namespace kelpforge::core::service
