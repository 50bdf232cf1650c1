/*
 * One constructor stores the four given values and the other delegates to it, so parameters,
 * error, logger name and source names stay empty until set.
 */
#include "logging/LogRecord.hpp"

#include "core/util/ThreadName.hpp"

namespace kelpforge::logging {

LogRecord::LogRecord(Level level, std::optional<std::string> message)
    : LogRecord(level, std::move(message), Clock::now(), core::util::ThreadName::id()) {}

LogRecord::LogRecord(Level level, std::optional<std::string> message, Clock::time_point instant,
                     int threadId)
    : level_(level), message_(std::move(message)), instant_(instant), threadId_(threadId) {}

} // namespace kelpforge::logging
