/*
 * Writes the first failure it is given to a sink, standard error by default, and drops the rest;
 * one lock covers both the test and the write.
 */
#include "logging/ErrorReporter.hpp"

#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"
#include "logging/ConsoleStream.hpp"

namespace kelpforge::logging {

ErrorReporter::ErrorReporter()
    : sink_([](std::string_view text) { ConsoleStream::standardError().write(text); }) {}

ErrorReporter::ErrorReporter(Sink sink) : sink_(std::move(sink)) {}

void ErrorReporter::error(const std::optional<std::string>& message,
                          const std::exception_ptr& error, int code) {
    std::lock_guard guard(lock_);
    if (reported_) {
        return;
    }
    // Set before the sink runs, so a sink that throws still uses up the one report.
    reported_ = true;
    std::string text = std::string(kPrefix) + ": " + std::to_string(code);
    if (message) {
        text += ": " + core::util::text::escapeControls(*message, true);
    }
    text += '\n';
    if (error) {
        text += core::util::text::escapeControls(core::util::errors::text(error), true);
    }
    sink_(text);
}

} // namespace kelpforge::logging
