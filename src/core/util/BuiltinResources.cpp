/*
 * Keeps one process-wide list of named texts behind a mutex. Each function here holds the lock for
 * its whole scan or change and the readers return copies, so a later add or clear can't alter what
 * a caller already has. The list is scanned in order, which preserves duplicates and makes the
 * earliest entry win a lookup.
 */
#include "core/util/BuiltinResources.hpp"

#include <mutex>

namespace kelpforge::core::util {

namespace {

struct Table {
    std::mutex lock; // guards entries
    std::vector<std::pair<std::string, std::string>> entries;
};

Table& table() {
    // Created on first use, and only once even when several threads arrive together, so it exists
    // before any caller reaches it.
    static Table instance;
    return instance;
}

} // namespace

std::optional<std::string> BuiltinResources::find(const std::string& name) {
    auto& t = table();
    std::lock_guard guard(t.lock);
    for (const auto& [key, content] : t.entries) {
        if (key == name) {
            return content;
        }
    }
    return std::nullopt;
}

std::vector<std::string> BuiltinResources::all(const std::string& name) {
    auto& t = table();
    std::lock_guard guard(t.lock);
    std::vector<std::string> out;
    for (const auto& [key, content] : t.entries) {
        if (key == name) {
            out.push_back(content);
        }
    }
    return out;
}

std::vector<std::string> BuiltinResources::names() {
    auto& t = table();
    std::lock_guard guard(t.lock);
    std::vector<std::string> out;
    for (const auto& entry : t.entries) {
        out.push_back(entry.first);
    }
    return out;
}

void BuiltinResources::add(std::string name, std::string content) {
    auto& t = table();
    std::lock_guard guard(t.lock);
    t.entries.emplace_back(std::move(name), std::move(content));
}

void BuiltinResources::clear() {
    auto& t = table();
    std::lock_guard guard(t.lock);
    t.entries.clear();
}

} // namespace kelpforge::core::util
