#pragma once

#include "core/configuration/ConfigSource.hpp"
#include "core/configuration/Conversions.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelpforge::core::configuration {

// The layered configuration of one run: the first source, in priority order, that has a key
// gives its value.
class Config {
public:
    // Sorts the sources once: ordinal descending, then name ascending by character code.
    explicit Config(std::vector<std::shared_ptr<ConfigSource>> sources);

    // The standard layers: process settings (copied now), environment, command line, overlay.
    static std::shared_ptr<Config> standard();

    std::optional<std::string> getValue(const std::string& key) const;

    const std::vector<std::shared_ptr<ConfigSource>>& sources() const { return sources_; }

    // The first source of type S, or null.
    template <class S>
    S* find() const {
        for (const auto& source : sources_) {
            if (auto* typed = dynamic_cast<S*>(source.get())) {
                return typed;
            }
        }
        return nullptr;
    }

private:
    std::vector<std::shared_ptr<ConfigSource>> sources_;
};

} // namespace kelpforge::core::configuration
