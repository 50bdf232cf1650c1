#include "logging/InlineFormatter.hpp"

#include "core/lang/Errors.hpp"
#include "core/lang/Text.hpp"
#include "logging/DateTimes.hpp"

namespace kelpforge::logging {

std::string InlineFormatter::format(const LogRecord& record) const {
    std::string out = DateTimes::isoMillis(record.getInstant());
    out += " [";
    out += record.getLevel().name();
    out += "][";
    out += record.getLoggerName().value_or("null");
    out += "] ";
    out += formatMessage(record).value_or("null");
    if (record.getError()) {
        out += '\n';
        out += core::lang::text::trim(core::lang::errors::text(record.getError()));
    }
    out += '\n';
    return out;
}

} // namespace kelpforge::logging
