#pragma once

#include "core/util/Errors.hpp"
#include "logging/ErrorReporter.hpp"
#include "logging/Formatter.hpp"
#include "logging/Level.hpp"
#include "logging/LogRecord.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace kelpforge::logging {

// An encoding name that no text encoding has.
class UnsupportedEncodingError : public core::util::InvalidArgumentError {
public:
    explicit UnsupportedEncodingError(const std::string& name)
        : InvalidArgumentError("Unsupported encoding \"" + name +
                               "\": use UTF-8, ISO-8859-1 or US-ASCII") {}
    const char* typeName() const noexcept override {
        return "kelpforge::logging::UnsupportedEncodingError";
    }
};

// Receives records and writes them out. Threshold (default ALL), formatter (inline until the
// registry sets one) and encoding are set while the handler is configured, before it is shared.
class Handler {
public:
    Handler();
    virtual ~Handler() = default;
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    // A closed handler writes nothing more (the console handlers keep writing).
    virtual void close() = 0;
    virtual void flush() {}
    virtual void publish(const LogRecord& record) = 0;
    // Throws UnsupportedEncodingError for an unknown name; nothing means the default (UTF-8).
    virtual void setEncoding(const std::optional<std::string>& name);

    void setLevel(Level level) { level_.store(level.value()); }
    Level getLevel() const;
    void setFormatter(std::shared_ptr<const Formatter> formatter);
    const std::shared_ptr<const Formatter>& getFormatter() const { return formatter_; }
    const std::optional<std::string>& getEncoding() const { return encoding_; }
    void setErrorReporter(std::shared_ptr<ErrorReporter> reporter);
    ErrorReporter& getErrorReporter() const { return *reporter_; }

    // True when the record's level passes the handler's threshold.
    bool isLoggable(const LogRecord& record) const;

private:
    std::atomic<int32_t> level_;
    std::shared_ptr<const Formatter> formatter_;
    std::optional<std::string> encoding_;
    std::shared_ptr<ErrorReporter> reporter_;
};

} // namespace kelpforge::logging
