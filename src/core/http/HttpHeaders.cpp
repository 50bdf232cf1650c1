/*
 * Stores header fields in a sorted map whose ordering ignores case, so "Accept" and "accept" reach
 * the same entry. Changes go through add(), set() and remove(), and lookups of an absent name give
 * an empty result instead of creating an entry or throwing.
 */
#include "core/http/HttpHeaders.hpp"

#include "core/util/Text.hpp"

#include <algorithm>

namespace kelpforge::core::http {
// The map treats two names as equal when neither sorts before the other, which is how spellings
// differing only in case merge.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return util::text::toLower(x) < util::text::toLower(y);
    });
}

HttpHeaders::HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> entries) {
    for (const auto& [name, value] : entries) {
        add(name, value);
    }
}

void HttpHeaders::add(std::string name, std::string value) {
    map_[std::move(name)].push_back(std::move(value));
}

void HttpHeaders::set(std::string name, std::string value) {
    // An existing key is not rewritten: set("ACCEPT", ...) after add("Accept", ...) replaces the
    // values but keeps "Accept".
    auto& values = map_[std::move(name)];
    values.clear();
    values.push_back(std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
    auto found = map_.find(name);
    if (found != map_.end()) {
        map_.erase(found);
    }
}

std::optional<std::string> HttpHeaders::firstValue(std::string_view name) const {
    auto found = map_.find(name);
    if (found == map_.end() || found->second.empty()) {
        return std::nullopt;
    }
    return found->second.front();
}

const std::vector<std::string>& HttpHeaders::allValues(std::string_view name) const {
    // Static, so the reference returned for an absent name stays valid.
    static const std::vector<std::string> none;
    auto found = map_.find(name);
    return found == map_.end() ? none : found->second;
}

bool HttpHeaders::operator==(const HttpHeaders& other) const {
    // Needed before std::equal, which is given no end for the other map and would run past it if
    // that one were shorter.
    if (map_.size() != other.map_.size()) {
        return false;
    }
    return std::equal(
        map_.begin(), map_.end(), other.map_.begin(), [](const auto& a, const auto& b) {
            return util::text::equalsIgnoreCase(a.first, b.first) && a.second == b.second;
        });
}

} // namespace kelpforge::core::http
