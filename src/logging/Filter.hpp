#pragma once

#include "logging/LogRecord.hpp"

namespace kelpforge::logging {

// An extra test a logger applies before publishing; the program defines no kind of its own.
class Filter {
public:
    virtual ~Filter() = default;
    virtual bool isLoggable(const LogRecord& record) const = 0;
};

} // namespace kelpforge::logging
