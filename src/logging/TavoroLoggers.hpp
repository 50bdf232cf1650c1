#pragma once

#include "logging/ConsoleStream.hpp"
#include "logging/Formatter.hpp"
#include "logging/Handler.hpp"
#include "logging/TavoroLogger.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::logging {

// The logger registry: every logger by name, and the logging configuration that sets each one's
// level, filter and handlers once, at its creation. The first logger reads the configuration
// (process settings win over the logging configuration file), so no logger may be created
// before the launcher has written the process settings.
//
// Lock order: a logger's own lock (resolving its live logger), then the registry's
// configuration lock; the loggers map and the configuration map have their own short locks,
// never held while a logger or a handler is built.
class TavoroLoggers {
public:
    static constexpr const char* kClassName = "io.tavoro.logging.jul.TavoroLoggers";
    // Process setting naming the logging configuration file.
    static constexpr const char* kConfigFileKey = "java.util.logging.config.file";
    static constexpr const char* kPatternKey =
        "io.tavoro.logging.jul.formatter.PatternFormatter.pattern";
    // Used when no configuration file is named or the named one does not exist.
    static constexpr const char* kBuiltInConfiguration =
        ".level=INFO\n.handlers=io.tavoro.logging.jul.handler.StandardHandler\n";

    // Console handlers write to the process's standard streams.
    TavoroLoggers();
    // Console handlers write to the given streams (tests).
    TavoroLoggers(ConsoleStream& out, ConsoleStream& err);
    ~TavoroLoggers();
    TavoroLoggers(const TavoroLoggers&) = delete;
    TavoroLoggers& operator=(const TavoroLoggers&) = delete;

    // The process's registry, created on first use.
    static TavoroLoggers& instance();
    static std::shared_ptr<TavoroLogger> getLogger(std::string_view name);
    // The exit hook: closes every handler once, on the thread
    // "io.tavoro.logging.jul.TavoroLoggers-shutdown", which it joins. The launcher calls it last,
    // after the service registry has closed.
    static void shutdown();

    // The registered logger of that name, created (with its missing parents) when absent.
    std::shared_ptr<TavoroLogger> obtainLogger(std::string_view name);
    std::shared_ptr<TavoroLogger> getLoggerOrNull(std::string_view name) const;
    // The process setting of the key when set, else the logging configuration's value.
    std::optional<std::string> getProperty(const std::string& key) const;
    // Reads the configuration once per state; throws IoError when the named file cannot be read.
    void readConfiguration();
    // A new empty state: the next logger reads the configuration again. Nothing is closed.
    void reset();
    // Closes every handler this registry made, each once, under the hook's thread name.
    void runExitHook();

    // One entry of a ".handlers" list to a configured handler (kind, formatter, encoding, level).
    std::shared_ptr<Handler> createHandler(const std::string& entry);
    // A ".formatter" value to a formatter; absent gives the inline one.
    std::shared_ptr<Formatter> createFormatter(const std::optional<std::string>& value);

private:
    struct State;

    std::shared_ptr<State> currentState() const;
    void readConfiguration(State& state);
    std::shared_ptr<TavoroLogger> obtainLogger(const std::shared_ptr<State>& state,
                                               const std::string& name);
    std::shared_ptr<TavoroLogger> createLogger(const std::shared_ptr<State>& state,
                                               const std::string& name);
    void configure(TavoroLogger& logger, const TavoroLogger* parent);
    std::optional<std::string> getPropertyOrParentValue(const std::string& name,
                                                        const std::string& suffix) const;
    std::shared_ptr<Handler> newHandler(const std::string& entry);

    ConsoleStream& out_;
    ConsoleStream& err_;
    std::mutex configurationLock_; // held for a whole configuration read
    mutable std::mutex stateLock_; // guards state_ and retired_
    std::shared_ptr<State> state_;
    std::vector<std::shared_ptr<State>> retired_;
    std::atomic<bool> exitHookRan_{false};
};

} // namespace kelpforge::logging
