#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kelpforge::core::configuration {

// The process-wide key/value table that the launcher prepares and that logging and the layered
// configuration read. Thread-safe; the launcher seeds it with the platform entries (user.home,
// os.name, user.name, user.dir).
class ProcessSettings {
public:
    static std::optional<std::string> get(const std::string& key);
    static std::string get(const std::string& key, const std::string& fallback);
    static void set(const std::string& key, const std::string& value);
    // Writes the value only when the key has none yet.
    static void setIfAbsent(const std::string& key, const std::string& value);
    static void remove(const std::string& key);
    static std::map<std::string, std::string> snapshot();
    // Drops every entry and writes the platform entries again (for tests and start-up).
    static void resetToPlatform();
    // Changes with every write: what was read from the table at one version still holds.
    static uint64_t version();
};

} // namespace kelpforge::core::configuration
