#pragma once

#include "logging/LogRecord.hpp"

#include <optional>
#include <string>

namespace kelpforge::logging {

// Turns one record into the complete text a handler writes. Formatters keep no state that
// changes after creation, so format may run on many threads at once.
class Formatter {
public:
    virtual ~Formatter() = default;
    virtual std::string format(const LogRecord& record) const = 0;

    // The record's message with its parameters put into the {0}, {1} ... slots (an apostrophe
    // quotes literal text, two stand for one). Absent when the record has no message; never
    // fails: a pattern that cannot be applied gives the message unchanged.
    static std::optional<std::string> formatMessage(const LogRecord& record);
};

} // namespace kelpforge::logging
