#pragma once

#include "logging/Formatter.hpp"

namespace kelpforge::logging {

// The default line: 2024-05-06T07:08:09.123Z [WARNING][logger] message, then the trimmed error
// text on the following lines when the record has an error.
class InlineFormatter : public Formatter {
public:
    std::string format(const LogRecord& record) const override;
};

} // namespace kelpforge::logging
