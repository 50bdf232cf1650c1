#pragma once

#include "core/json/JsonRecord.hpp"

#include <optional>
#include <string>

namespace kelpforge::core::event {

// Fired for every placeholder the built-in lookup resolves.
struct OnPlaceholder {
    std::string name;
    std::optional<std::string> defaultValue;
    std::optional<std::string> resolvedValue;

    static const json::RecordFields<OnPlaceholder>& jsonFields() {
        static const json::RecordFields<OnPlaceholder> fields{
            "OnPlaceholder",
            {json::field("name", &OnPlaceholder::name),
             json::field("defaultValue", &OnPlaceholder::defaultValue),
             json::field("resolvedValue", &OnPlaceholder::resolvedValue)}};
        return fields;
    }
    KELPFORGE_JSON_RECORD(OnPlaceholder)
};

} // namespace kelpforge::core::event
