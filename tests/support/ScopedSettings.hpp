#pragma once

#include "core/configuration/process/ProcessSettings.hpp"

#include <string>
#include <vector>

namespace kelpforge::support {

// Process settings written by a test, removed again when it ends (also when it fails).
class ScopedSettings {
public:
    ScopedSettings() = default;
    ScopedSettings(const ScopedSettings&) = delete;
    ScopedSettings& operator=(const ScopedSettings&) = delete;
    ~ScopedSettings() {
        for (const auto& key : keys_) {
            core::configuration::ProcessSettings::remove(key);
        }
    }
    void set(const std::string& key, const std::string& value) {
        keys_.push_back(key);
        core::configuration::ProcessSettings::set(key, value);
    }

private:
    std::vector<std::string> keys_;
};

} // namespace kelpforge::support
