#include "logging/TavoroLoggers.hpp"

#include "core/lang/Errors.hpp"

#include <charconv>
#include <deque>
#include <map>
#include <mutex>

namespace kelpforge::logging {

std::shared_ptr<TavoroLogger> TavoroLoggers::getLogger(std::string_view name) {
    static std::mutex lock;
    static std::map<std::string, std::shared_ptr<TavoroLogger>, std::less<>> loggers;
    std::lock_guard guard(lock);
    auto it = loggers.find(name);
    if (it == loggers.end()) {
        it = loggers.emplace(std::string(name), std::make_shared<TavoroLogger>(std::string(name)))
                 .first;
    }
    return it->second;
}

void TavoroLoggers::shutdown() {}

Level Level::parse(std::string_view text) {
    static const Level known[] = {OFF, SEVERE, WARNING, INFO, CONFIG, FINE, FINER, FINEST, ALL};
    for (const Level& level : known) {
        if (level.name() == text) {
            return level;
        }
    }
    int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
        for (const Level& level : known) {
            if (level.value() == value) {
                return level;
            }
        }
        static std::mutex lock;
        static std::deque<std::string> names;
        std::lock_guard guard(lock);
        names.emplace_back(text);
        return Level(names.back(), value);
    }
    throw core::lang::InvalidArgumentError("Bad level \"" + std::string(text) + "\"");
}

} // namespace kelpforge::logging
