#pragma once

#include "core/json/Record.hpp"

#include <optional>
#include <string>

namespace kelpforge::core::event {

// Fired when an archive is about to be loaded. `loader` is kept for the record's shape and is
// never set.
struct OnLoadArchive {
    std::string coordinates;
    std::optional<std::string> loader;

    KELPFORGE_RECORD(OnLoadArchive)
};

} // namespace kelpforge::core::event
