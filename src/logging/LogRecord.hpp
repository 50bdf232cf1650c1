#pragma once

#include "logging/Level.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace kelpforge::logging {

// One log event, built by a logger when its level passes, then handed unchanged to every handler
// on the publishing path.
class LogRecord {
public:
    using Clock = std::chrono::system_clock;

    // Takes the instant and the calling thread's id now.
    LogRecord(Level level, std::optional<std::string> message);
    LogRecord(Level level, std::optional<std::string> message, Clock::time_point instant,
              int threadId);

    const Level& getLevel() const { return level_; }
    const std::optional<std::string>& getMessage() const { return message_; }
    const std::optional<std::vector<std::string>>& getParameters() const { return parameters_; }
    const std::exception_ptr& getError() const { return error_; }
    const std::optional<std::string>& getLoggerName() const { return loggerName_; }
    Clock::time_point getInstant() const { return instant_; }
    int getThreadId() const { return threadId_; }
    // There are no call stacks to walk in this program: a caller that knows its place sets them.
    const std::optional<std::string>& getSourceClassName() const { return sourceClassName_; }
    const std::optional<std::string>& getSourceMethodName() const { return sourceMethodName_; }

    void setParameters(std::vector<std::string> parameters) { parameters_ = std::move(parameters); }
    void setError(std::exception_ptr error) { error_ = std::move(error); }
    void setLoggerName(std::optional<std::string> name) { loggerName_ = std::move(name); }
    void setSourceClassName(std::optional<std::string> name) { sourceClassName_ = std::move(name); }
    void setSourceMethodName(std::optional<std::string> name) {
        sourceMethodName_ = std::move(name);
    }

private:
    Level level_;
    std::optional<std::string> message_;
    std::optional<std::vector<std::string>> parameters_;
    std::exception_ptr error_;
    std::optional<std::string> loggerName_;
    Clock::time_point instant_;
    int threadId_;
    std::optional<std::string> sourceClassName_;
    std::optional<std::string> sourceMethodName_;
};

} // namespace kelpforge::logging
