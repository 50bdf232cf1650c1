#include "logging/InlineFormatter.hpp"

#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"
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
    // Its control characters are escaped (recipe or server text must not write a record of its
    // own nor drive a terminal); the line ends of a message of several lines stay.
    const auto& message = record.getMessage();
    const auto& parameters = record.getParameters();
    if (message && (!parameters || parameters->empty())) {
        out.reserve(out.size() + message->size() + 1);
        core::util::text::appendEscapedControls(out, *message, true);
    } else {
        core::util::text::appendEscapedControls(out, formatMessage(record).value_or("null"), true);
    }
    if (record.getError()) {
        out += '\n';
        core::util::text::appendEscapedControls(
            out, core::util::text::trim(core::util::errors::text(record.getError())), true);
    }
    out += '\n';
    return out;
}

} // namespace kelpforge::logging
