/*
 * Implements the configuration layers: process settings, environment, command-line entries and a
 * per-thread overlay. Most lookups are plain map searches; the environment instead keeps two
 * sorted vectors of string views, one by exact name and one by normalised upper-case name, and
 * searches them in binary fashion. The overlay lives in a thread-local variable that Scope swaps
 * in and out, so it is shared by all ThreadLocalConfigSource objects on a thread.
 */
#include "core/configuration/ConfigSource.hpp"

#include "core/configuration/process/ProcessSettings.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

extern char** environ;

namespace kelpforge::core::configuration {
namespace {

// Empty optional means no overlay is installed, which differs from an installed overlay without
// entries only in state: both yield no values.
thread_local std::optional<std::map<std::string, std::string>> currentOverlay;

std::optional<std::string> lookup(const std::map<std::string, std::string>& map,
                                  const std::string& key) {
    auto it = map.find(key);
    if (it == map.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Every character but an ASCII letter or digit becomes '_', letters upper-cased when asked.
char normalisedChar(char c, bool upper) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) {
        return c;
    }
    if (c >= 'a' && c <= 'z') {
        return upper ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return '_';
}

// The length never changes, since each character maps to exactly one: "app.log-level" becomes
// "app_log_level", or "APP_LOG_LEVEL" with upper set.
std::string normalised(std::string_view name, bool upper) {
    std::string out(name.size(), '_');
    for (std::size_t i = 0; i < name.size(); ++i) {
        out[i] = normalisedChar(name[i], upper);
    }
    return out;
}

// Compares the upper-case normalised forms of two names, as std::string compares them, without
// building either: every setting of every command created is looked up, and most have no
// variable.
int compareNormalisedUpper(std::string_view a, std::string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        auto x = static_cast<unsigned char>(normalisedChar(a[i], true));
        auto y = static_cast<unsigned char>(normalisedChar(b[i], true));
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    // With equal common parts the shorter name sorts first: "db" comes before "db.url", while
    // "db.url" and "DB_URL" compare as 0.
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

std::optional<std::string> lookup(const std::vector<EnvironmentConfigSource::Variable>& variables,
                                  std::string_view name) {
    auto it = std::lower_bound(
        variables.begin(), variables.end(), name,
        [](const auto& variable, std::string_view wanted) { return variable.first < wanted; });
    // lower_bound gives the first name not less than the wanted one, which may be a different,
    // greater name, hence the equality test.
    if (it == variables.end() || it->first != name) {
        return std::nullopt;
    }
    return std::string(it->second);
}

} // namespace

int ConfigSource::getOrdinal() const {
    auto value = getValue("config_ordinal");
    if (value) {
        int ordinal = 0;
        auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), ordinal);
        // The whole text must be a number that fits an int: "250" gives 250, while "250x", an
        // empty text or an overflowing number falls through to 100.
        if (ec == std::errc() && end == value->data() + value->size()) {
            return ordinal;
        }
    }
    return 100;
}

SystemPropertiesConfigSource::SystemPropertiesConfigSource()
    : entries_(ProcessSettings::snapshot()) {}

std::optional<std::string> SystemPropertiesConfigSource::getValue(const std::string& key) const {
    return lookup(entries_, key);
}

namespace {

// Sorted by `compare` (<0, 0, >0), keeping the first of the entries it finds alike: stable, so
// the first written stays when names repeat, as a map would keep it, and the first in name order
// when names normalise alike.
template <class Compare>
std::vector<EnvironmentConfigSource::Variable>
firstOfEach(std::vector<EnvironmentConfigSource::Variable> variables, Compare compare) {
    std::stable_sort(variables.begin(), variables.end(),
                     [&](const auto& a, const auto& b) { return compare(a.first, b.first) < 0; });
    // std::unique only drops neighbours, so this relies on the sort above having used the same
    // comparison.
    variables.erase(
        std::unique(variables.begin(), variables.end(),
                    [&](const auto& a, const auto& b) { return compare(a.first, b.first) == 0; }),
        variables.end());
    return variables;
}

int compareNames(std::string_view a, std::string_view b) {
    return a.compare(b);
}

} // namespace

EnvironmentConfigSource::EnvironmentConfigSource() {
    std::vector<Variable> variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        auto eq = text.find('=');
        // The first '=' separates name from value, so "A=b=c" gives the name "A" and the value
        // "b=c". An entry without '=' is skipped.
        if (eq != std::string_view::npos) {
            variables.emplace_back(text.substr(0, eq), text.substr(eq + 1));
        }
    }
    variables_ = firstOfEach(std::move(variables), compareNames);
    // Passes a copy, as variables_ is still needed for exact names. Its name order decides ties:
    // of "MY_KEY" and "my_key" the first is kept, because capitals sort before small letters.
    byNormalisedUpperName_ = firstOfEach(variables_, compareNormalisedUpper);
}

EnvironmentConfigSource::EnvironmentConfigSource(std::map<std::string, std::string> variables)
    : given_(std::move(variables)) {
    variables_.reserve(given_.size());
    for (const auto& [name, value] : given_) {
        // The views point into the member map given_, not into the constructor's argument, so they
        // stay valid as long as given_ is left unchanged. Map order already gives the sorting by
        // name that lookup needs.
        variables_.emplace_back(name, value);
    }
    byNormalisedUpperName_ = firstOfEach(variables_, compareNormalisedUpper);
}

std::map<std::string, std::string> EnvironmentConfigSource::getProperties() const {
    std::map<std::string, std::string> properties;
    for (const auto& [name, value] : variables_) {
        // The names arrive sorted and without duplicates, so each one belongs at the end and the
        // hint spares a search.
        properties.emplace_hint(properties.end(), name, value);
    }
    return properties;
}

std::string EnvironmentConfigSource::normalise(const std::string& key) {
    return normalised(key, false);
}

std::optional<std::string> EnvironmentConfigSource::getValue(const std::string& key) const {
    // Every variable the lookups below can find has the key's normalised upper-case form.
    auto found = std::lower_bound(byNormalisedUpperName_.begin(), byNormalisedUpperName_.end(), key,
                                  [](const auto& entry, const std::string& wanted) {
                                      return compareNormalisedUpper(entry.first, wanted) < 0;
                                  });
    if (found == byNormalisedUpperName_.end() || compareNormalisedUpper(found->first, key) != 0) {
        return std::nullopt;
    }
    // Closer spellings win. For the key "app.log-level" the order is "app.log-level",
    // "app_log_level", "APP_LOG_LEVEL", and last the variable found above, such as
    // "App_Log_Level".
    if (auto value = lookup(variables_, key)) {
        return value;
    }
    if (auto value = lookup(variables_, normalise(key))) {
        return value;
    }
    if (auto value = lookup(variables_, normalised(key, true))) {
        return value;
    }
    return std::string(found->second);
}

std::optional<std::string> ConfigurableConfigSource::getValue(const std::string& key) const {
    return lookup(entries_, key);
}

std::map<std::string, std::string> ThreadLocalConfigSource::getProperties() const {
    return currentOverlay ? *currentOverlay : std::map<std::string, std::string>{};
}

std::optional<std::string> ThreadLocalConfigSource::getValue(const std::string& key) const {
    if (!currentOverlay) {
        return std::nullopt;
    }
    return lookup(*currentOverlay, key);
}

ThreadLocalConfigSource::Scope::Scope(std::map<std::string, std::string> overlay)
    : previous_(std::move(currentOverlay)) {
    // The old overlay has already moved into previous_, so nested scopes each keep the one they
    // replaced.
    currentOverlay = std::move(overlay);
}

ThreadLocalConfigSource::Scope::~Scope() {
    // Scopes must end in reverse order on the thread that opened them. If there was no overlay
    // before, this makes the optional empty again.
    currentOverlay = std::move(previous_);
}

} // namespace kelpforge::core::configuration
