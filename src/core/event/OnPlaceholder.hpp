#pragma once

#include "core/json/Record.hpp"

#include <optional>
#include <string>

namespace kelpforge::core::event {

// Fired for every placeholder the built-in lookup resolves.
struct OnPlaceholder {
    std::string name;
    std::optional<std::string> defaultValue;
    std::optional<std::string> resolvedValue;

    KELPFORGE_RECORD(OnPlaceholder)
};

} // namespace kelpforge::core::event
