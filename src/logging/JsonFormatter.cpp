/*
 * Builds a record's JSON line by appending members straight to one string. Timestamp and level are
 * written for every record, so later members can start with a comma; absent values are left out
 * rather than written as null.
 */
#include "logging/JsonFormatter.hpp"

#include "core/util/Errors.hpp"
#include "core/util/RandomUuid.hpp"
#include "logging/DateTimes.hpp"
#include "logging/JsonStrings.hpp"

namespace kelpforge::logging {

std::string JsonFormatter::format(const LogRecord& record) const {
    std::string out;
    out.reserve(128 + record.getMessage().value_or("").size());
    out += '{';
    // The only member before the timestamp, hence the comma at its end instead of its start.
    if (useUUID_) {
        out += "\"uuid\":\"";
        out += core::util::RandomUuid::next();
        out += "\",";
    }
    out += "\"timestamp\":";
    JsonStrings::appendEscaped(out, DateTimes::isoShortest(record.getInstant()));
    // Names are escaped too: identical for ordinary names, and a stray quote cannot break the line.
    out += ",\"level\":";
    JsonStrings::appendEscaped(out, record.getLevel().name());
    if (record.getLoggerName()) {
        out += ",\"logger\":";
        JsonStrings::appendEscaped(out, *record.getLoggerName());
    }
    if (record.getSourceMethodName()) {
        out += ",\"method\":";
        JsonStrings::appendEscaped(out, *record.getSourceMethodName());
    }
    // With formatting off the raw pattern is written, slots such as {0} included.
    std::optional<std::string> message =
        formatMessage_ ? Formatter::formatMessage(record) : record.getMessage();
    if (message) {
        out += ",\"message\":";
        JsonStrings::appendEscaped(out, *message);
    }
    if (record.getError()) {
        out += ",\"exception\":";
        JsonStrings::appendEscaped(out, core::util::errors::text(record.getError()));
    }
    if (record.getSourceClassName()) {
        out += ",\"class\":";
        JsonStrings::appendEscaped(out, *record.getSourceClassName());
    }
    if (mapper_) {
        // Name and value go in as they are, so the mapper must supply an escaped name and complete
        // JSON text: the pair n and "x" (quotes included) gives ,"n":"x".
        if (auto entries = mapper_(record)) {
            for (const auto& [name, value] : *entries) {
                out += ",\"";
                out += name;
                out += "\":";
                out += value;
            }
        }
    }
    out += "}\n";
    return out;
}

} // namespace kelpforge::logging
