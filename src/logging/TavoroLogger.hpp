#pragma once

#include "logging/Filter.hpp"
#include "logging/Handler.hpp"
#include "logging/Level.hpp"
#include "logging/LogRecord.hpp"

#include <atomic>
#include <concepts>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::logging {

class TavoroLoggers;

// The one logger class. Obtain it once per class with TavoroLoggers::getLogger(full class name).
// On first use it looks up, once, the registry's live logger of its own name: normally itself;
// after a registry reset, the new state's logger, to which it then forwards everything.
// Every operation tests the level first: a supplier is called only when the level is enabled.
class TavoroLogger {
public:
    using Handlers = std::vector<std::shared_ptr<Handler>>;

    // A logger without registry is its own live logger (tests build such loggers).
    explicit TavoroLogger(std::string name, TavoroLoggers* registry = nullptr);

    const std::string& getName() const { return name_; }
    bool isLoggable(const Level& level) const;

    void log(const LogRecord& record);
    void log(const Level& level, std::string_view text);
    void log(const Level& level, std::string_view text, std::exception_ptr error);
    void log(const Level& level, std::string_view text, std::vector<std::string> parameters);

    template <std::invocable F>
    void log(const Level& level, F&& supplier) {
        TavoroLogger& target = live();
        if (target.passes(level)) {
            target.logText(level, std::string(supplier()), nullptr);
        }
    }
    template <std::invocable F>
    void log(const Level& level, std::exception_ptr error, F&& supplier) {
        TavoroLogger& target = live();
        if (target.passes(level)) {
            target.logText(level, std::string(supplier()), std::move(error));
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

    // State the registry sets while configuring the logger, before handing it out; never
    // forwarded.
    const std::shared_ptr<TavoroLogger>& getParent() const { return parent_; }
    void setParent(std::shared_ptr<TavoroLogger> parent) { parent_ = std::move(parent); }
    const std::optional<Level>& getLevel() const { return level_; }
    void setLevel(std::optional<Level> level) { level_ = level; }
    // The level text the configuration gave this logger or its nearest configured ancestor, and
    // the version of the process settings it was read at: what a child without a level of its
    // own is given while the settings stay as they were.
    const std::optional<std::string>& getConfiguredLevel() const { return configuredLevel_; }
    uint64_t getConfiguredLevelVersion() const { return configuredLevelVersion_; }
    void setConfiguredLevel(std::optional<std::string> level, uint64_t version) {
        configuredLevel_ = std::move(level);
        configuredLevelVersion_ = version;
    }
    bool getUseParentHandlers() const { return useParentHandlers_.load(); }
    void setUseParentHandlers(bool use) { useParentHandlers_.store(use); }
    const std::shared_ptr<const Filter>& getFilter() const { return filter_; }
    void setFilter(std::shared_ptr<const Filter> filter) { filter_ = std::move(filter); }
    // A publish in progress keeps the sequence it started with.
    std::shared_ptr<const Handlers> getHandlers() const;
    void addHandler(std::shared_ptr<Handler> handler);
    void removeHandler(const std::shared_ptr<Handler>& handler);

    // The logger this one forwards to (itself in the normal case); resolved on first use.
    TavoroLogger& live() const;

private:
    // The effective level test: own level, else the parent's, else everything passes.
    bool passes(const Level& level) const;
    void logText(const Level& level, std::string text, std::exception_ptr error);
    void doLog(LogRecord& record);
    void publish(const LogRecord& record);

    std::string name_;
    TavoroLoggers* registry_;
    std::shared_ptr<TavoroLogger> parent_;
    std::optional<Level> level_;
    std::optional<std::string> configuredLevel_;
    uint64_t configuredLevelVersion_ = 0;
    std::atomic<bool> useParentHandlers_{true};
    std::shared_ptr<const Filter> filter_;

    mutable std::mutex handlersLock_; // guards handlers_ (the pointer; the vector is immutable)
    std::shared_ptr<const Handlers> handlers_;

    mutable std::mutex delegateLock_; // held while resolving the live logger, never while logging
    mutable std::atomic<TavoroLogger*> delegate_{nullptr};
    mutable std::shared_ptr<TavoroLogger> delegateHolder_; // keeps another state's logger alive
};

} // namespace kelpforge::logging
