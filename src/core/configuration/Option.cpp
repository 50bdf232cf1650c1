#include "core/configuration/Option.hpp"

#include "logging/TavoroLoggers.hpp"

#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace kelpforge::core::configuration::detail {

void warnUnclearBoolean(const std::string& key, const std::string& text) {
    static auto logger =
        logging::TavoroLoggers::getLogger("io.tavoro.kelpforge.core.configuration.Config");
    // A class may be bound more than once in a run (found, then made): one warning per value.
    static std::mutex lock;
    static std::set<std::pair<std::string, std::string>> warned; // guarded by lock
    {
        std::lock_guard guard(lock);
        if (!warned.emplace(key, text).second) {
            return;
        }
    }
    logger->warning([&] {
        return "Value '" + text + "' of key '" + key +
               "' is not a boolean word (true, yes, on, 1 ... or false, no, off, 0): reading it as "
               "false";
    });
}

} // namespace kelpforge::core::configuration::detail
