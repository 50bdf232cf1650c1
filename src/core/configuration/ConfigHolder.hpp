#pragma once

namespace kelpforge::core::configuration {

// A service whose options are shared by every command: help lists them with each command's own,
// and the registry hands out every holder by this interface.
class ConfigHolder {
public:
    virtual ~ConfigHolder() = default;
};

} // namespace kelpforge::core::configuration
