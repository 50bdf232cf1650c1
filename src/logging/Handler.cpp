/*
 * Holds the settings that concrete handlers share and tests records against the threshold. The
 * threshold is atomic; formatter, encoding and reporter are plain members, so they must be set
 * before other threads use the handler.
 */
#include "logging/Handler.hpp"

#include "logging/InlineFormatter.hpp"
#include "logging/TextEncodings.hpp"

namespace kelpforge::logging {

Handler::Handler()
    : level_(Level::ALL.value()), formatter_(std::make_shared<InlineFormatter>()),
      reporter_(std::make_shared<ErrorReporter>()) {}

void Handler::setEncoding(const std::optional<std::string>& name) {
    if (!name) {
        encoding_.reset();
        return;
    }
    auto canonical = TextEncodings::canonical(*name);
    if (!canonical) {
        throw UnsupportedEncodingError(*name);
    }
    encoding_ = canonical;
}

Level Handler::getLevel() const {
    // Levels compare by value, so parsing the value finds the named level again.
    return Level::parse(std::to_string(level_.load()));
}

void Handler::setFormatter(std::shared_ptr<const Formatter> formatter) {
    // Null is ignored, so the formatter set by the constructor stays in place.
    if (formatter) {
        formatter_ = std::move(formatter);
    }
}

void Handler::setErrorReporter(std::shared_ptr<ErrorReporter> reporter) {
    if (reporter) {
        reporter_ = std::move(reporter);
    }
}

bool Handler::isLoggable(const LogRecord& record) const {
    int32_t threshold = level_.load(std::memory_order_relaxed);
    // Without the second test a record of level OFF would pass a threshold of OFF.
    return record.getLevel().value() >= threshold && threshold != Level::OFF.value();
}

} // namespace kelpforge::logging
