/*
 * Finds levels by name or number in one table for the process and adds a level for a number not
 * yet known. Lookup and insertion happen under the same lock, so two threads parsing a new number
 * get one entry.
 */
#include "logging/Level.hpp"

#include "core/util/Errors.hpp"

#include <charconv>
#include <deque>
#include <mutex>
#include <vector>

namespace kelpforge::logging {
namespace {

// The process-wide level table: the named levels, then levels added by number.
struct LevelTable {
    std::mutex lock; // guards names and levels
    // A Level only points at its name. A deque does not move its elements when one is added at the
    // end, so earlier names stay valid.
    std::deque<std::string> names;
    std::vector<Level> levels{Level::OFF,   Level::SEVERE, Level::WARNING,
                              Level::INFO,  Level::CONFIG, Level::FINE,
                              Level::FINER, Level::FINEST, Level::ALL};
};

LevelTable& table() {
    static LevelTable instance;
    return instance;
}

} // namespace

Level Level::parse(std::string_view text) {
    LevelTable& known = table();
    std::lock_guard guard(known.lock);
    for (const Level& level : known.levels) {
        if (level.name() == text) {
            return level;
        }
    }
    int32_t value = 0;
    const char* end = text.data() + text.size();
    const char* begin = text.data();
    // from_chars takes no leading '+', a decimal integer text may have one
    if (!text.empty() && text.front() == '+' && text.size() > 1 && text[1] != '-') {
        ++begin;
    }
    auto [stop, ec] = std::from_chars(begin, end, value);
    if (text.empty() || ec != std::errc() || stop != end) {
        throw core::util::InvalidArgumentError("Bad level \"" + std::string(text) + "\"");
    }
    for (const Level& level : known.levels) {
        if (level.value() == value) {
            return level;
        }
    }
    known.names.emplace_back(text);
    Level added(known.names.back(), value);
    known.levels.push_back(added);
    return added;
}

} // namespace kelpforge::logging
