#include "logging/TavoroLogger.hpp"

#include "core/lang/Errors.hpp"

#include <cstdio>

namespace kelpforge::logging {

// Minimal stand-in until the full logging library lands: INFO and below to stdout,
// WARNING and above to stderr, inline-ish layout.
TavoroLogger::TavoroLogger(std::string name) : name_(std::move(name)) {}

bool TavoroLogger::isLoggable(const Level& level) const {
    return level.value() >= Level::INFO.value();
}

void TavoroLogger::log(const Level& level, std::string_view text) {
    log(level, text, nullptr);
}

void TavoroLogger::log(const Level& level, std::string_view text, std::exception_ptr error) {
    if (!isLoggable(level)) {
        return;
    }
    std::string line = "[" + std::string(level.name()) + "][" + name_ + "] " + std::string(text);
    if (error) {
        line += "\n" + core::lang::errors::text(error);
    }
    line += "\n";
    std::FILE* out = level.value() >= Level::WARNING.value() ? stderr : stdout;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

} // namespace kelpforge::logging
