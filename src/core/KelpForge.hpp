#pragma once

#include "logging/TavoroLogger.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kelpforge::core::service {
struct Registration;
}

namespace kelpforge::core {

// The program's entry point: prepares the process settings, brings logging up, runs the command
// named by the first argument and turns its outcome into the exit status.
class KelpForge {
public:
    static constexpr const char* kClassName = "io.tavoro.kelpforge.core.KelpForge";
    static constexpr const char* kLogManagerKey = "java.util.logging.manager";
    static constexpr const char* kLogManager = "io.tavoro.logging.jul.TavoroLogManager";
    static constexpr const char* kRandomSourceKey = "securerandom.source";

    // The process entry; returns the exit status: 0, 1 when an error left the launcher, 128 plus
    // the signal number when SIGINT or SIGTERM interrupted the wait (130, 143).
    static int main(int argc, char** argv);

    // Takes the -D<key>=<value> arguments out of the list into the process settings.
    static std::vector<std::string> extractSettings(std::vector<std::string> arguments);
    static void initLogging();
    static void setupUserConfig();
    static void setupRandom();
    // Loads the first "--config-file <path>" pair (at least two arguments) and removes it.
    static std::vector<std::string> setupArgConfig(std::vector<std::string> arguments);
    // Reads one properties file completely, then copies it into the process settings.
    static void injectConfiguration(const std::filesystem::path& path);

    KelpForge();
    // Registry start, configuration feeding, command dispatch and wait.
    void launch(const std::vector<std::string>& arguments);
    // The same with another registration table (tests).
    void launch(const std::vector<std::string>& arguments,
                std::vector<service::Registration> table);

    // The signal that ended the wait of the last launch; 0 when none did.
    int interruptedBy() const { return interruptedBy_; }

private:
    std::shared_ptr<logging::TavoroLogger> logger_;
    int interruptedBy_ = 0;
};

} // namespace kelpforge::core
