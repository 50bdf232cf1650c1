#pragma once

#include "logging/Level.hpp"

#include <concepts>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace kelpforge::logging {

// The one logger class. Obtain it once per class with TavoroLoggers::getLogger(full class name).
// Every operation tests the level first: a supplier is called only when the level is enabled.
class TavoroLogger {
public:
    explicit TavoroLogger(std::string name);

    const std::string& getName() const { return name_; }
    bool isLoggable(const Level& level) const;

    void log(const Level& level, std::string_view text);
    void log(const Level& level, std::string_view text, std::exception_ptr error);

    template <std::invocable F>
    void log(const Level& level, F&& supplier) {
        if (isLoggable(level)) {
            log(level, std::string_view(std::string(supplier())));
        }
    }
    template <std::invocable F>
    void log(const Level& level, std::exception_ptr error, F&& supplier) {
        if (isLoggable(level)) {
            log(level, std::string_view(std::string(supplier())), std::move(error));
        }
    }

    void severe(std::string_view text) { log(Level::SEVERE, text); }
    void warning(std::string_view text) { log(Level::WARNING, text); }
    void info(std::string_view text) { log(Level::INFO, text); }
    void fine(std::string_view text) { log(Level::FINE, text); }
    template <std::invocable F>
    void warning(F&& supplier) {
        log(Level::WARNING, std::forward<F>(supplier));
    }
    template <std::invocable F>
    void info(F&& supplier) {
        log(Level::INFO, std::forward<F>(supplier));
    }
    template <std::invocable F>
    void finest(F&& supplier) {
        log(Level::FINEST, std::forward<F>(supplier));
    }

    std::string toString() const { return "TavoroLogger[" + name_ + "]"; }

private:
    std::string name_;
};

} // namespace kelpforge::logging
