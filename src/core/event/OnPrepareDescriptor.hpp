#pragma once

#include "core/json/Record.hpp"

#include <map>
#include <string>

namespace kelpforge::core::event {

// Fired before a descriptor is patched and interpolated.
struct OnPrepareDescriptor {
    std::string alveolus;
    std::string descriptor;
    std::string content;
    std::map<std::string, std::string> placeholders;

    KELPFORGE_RECORD(OnPrepareDescriptor)
};

} // namespace kelpforge::core::event
