#pragma once

#include "core/json/Record.hpp"

#include <optional>
#include <string>

namespace kelpforge::core::event {

// Fired for every placeholder a produced engine resolves. `sensitive` marks a credential (a
// deciphered value, a Maven server's user or password, a cluster secret), a value or name made
// from one, and the lookups nested inside a credential function's name (a master password):
// whoever writes events out leaves those out. It is not part of equality or the text form.
struct OnPlaceholder {
    std::string name;
    std::optional<std::string> defaultValue;
    std::optional<std::string> resolvedValue;
    bool sensitive = false;

    KELPFORGE_RECORD(OnPlaceholder)
};

} // namespace kelpforge::core::event
