#include "core/configuration/ConfigSource.hpp"

#include "core/configuration/ProcessSettings.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

extern char** environ;

namespace kelpforge::core::configuration {
namespace {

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

std::string normalised(std::string_view name, bool upper) {
    std::string out(name.size(), '_');
    for (std::size_t i = 0; i < name.size(); ++i) {
        out[i] = normalisedChar(name[i], upper);
    }
    return out;
}

// Compares a normalised upper-case name with the upper-case normalised form of `key`, as
// std::string compares, without building that form: every setting of every command created is
// looked up, and most have no variable.
int compareWithNormalisedUpper(std::string_view name, std::string_view key) {
    const std::size_t common = std::min(name.size(), key.size());
    for (std::size_t i = 0; i < common; ++i) {
        auto a = static_cast<unsigned char>(name[i]);
        auto b = static_cast<unsigned char>(normalisedChar(key[i], true));
        if (a != b) {
            return a < b ? -1 : 1;
        }
    }
    if (name.size() == key.size()) {
        return 0;
    }
    return name.size() < key.size() ? -1 : 1;
}

} // namespace

int ConfigSource::getOrdinal() const {
    auto value = getValue("config_ordinal");
    if (value) {
        int ordinal = 0;
        auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), ordinal);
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

EnvironmentConfigSource::EnvironmentConfigSource()
    : EnvironmentConfigSource([] {
          std::map<std::string, std::string> variables;
          for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
              std::string_view text(*entry);
              auto eq = text.find('=');
              if (eq != std::string_view::npos) {
                  variables.emplace(text.substr(0, eq), text.substr(eq + 1));
              }
          }
          return variables;
      }()) {}

EnvironmentConfigSource::EnvironmentConfigSource(std::map<std::string, std::string> variables)
    : variables_(std::move(variables)) {
    byNormalisedUpperName_.reserve(variables_.size());
    for (const auto& [name, value] : variables_) {
        byNormalisedUpperName_.emplace_back(normalised(name, true), &value);
    }
    // Stable, so the first in name order stays when names normalise alike.
    std::stable_sort(byNormalisedUpperName_.begin(), byNormalisedUpperName_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    byNormalisedUpperName_.erase(
        std::unique(byNormalisedUpperName_.begin(), byNormalisedUpperName_.end(),
                    [](const auto& a, const auto& b) { return a.first == b.first; }),
        byNormalisedUpperName_.end());
}

std::string EnvironmentConfigSource::normalise(const std::string& key) {
    return normalised(key, false);
}

std::optional<std::string> EnvironmentConfigSource::getValue(const std::string& key) const {
    // Every variable the lookups below can find has the key's normalised upper-case form.
    auto found = std::lower_bound(byNormalisedUpperName_.begin(), byNormalisedUpperName_.end(), key,
                                  [](const auto& entry, const std::string& wanted) {
                                      return compareWithNormalisedUpper(entry.first, wanted) < 0;
                                  });
    if (found == byNormalisedUpperName_.end() ||
        compareWithNormalisedUpper(found->first, key) != 0) {
        return std::nullopt;
    }
    std::string upper = normalised(key, true);
    if (auto value = lookup(variables_, key)) {
        return value;
    }
    std::string normalised = normalise(key);
    if (auto value = lookup(variables_, normalised)) {
        return value;
    }
    if (auto value = lookup(variables_, upper)) {
        return value;
    }
    return *found->second;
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
    currentOverlay = std::move(overlay);
}

ThreadLocalConfigSource::Scope::~Scope() {
    currentOverlay = std::move(previous_);
}

} // namespace kelpforge::core::configuration
