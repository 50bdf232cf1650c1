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
    // A message without parameters goes into a line sized for it as it stands: a large one (a
    // response body) is copied once, not once more by formatMessage and again as the line grows.
    const auto& message = record.getMessage();
    const auto& parameters = record.getParameters();
    if (message && (!parameters || parameters->empty())) {
        out.reserve(out.size() + message->size() + 1);
        out += *message;
    } else {
        out += formatMessage(record).value_or("null");
    }
    if (record.getError()) {
        out += '\n';
        out += core::lang::text::trim(core::lang::errors::text(record.getError()));
    }
    out += '\n';
    return out;
}

} // namespace kelpforge::logging
