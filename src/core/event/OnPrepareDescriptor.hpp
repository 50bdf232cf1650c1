#pragma once

#include "core/json/JsonRecord.hpp"

#include <map>
#include <string>

namespace kelpforge::core::event {

// Fired before a descriptor is patched and interpolated.
struct OnPrepareDescriptor {
    std::string alveolus;
    std::string descriptor;
    std::string content;
    std::map<std::string, std::string> placeholders;

    static const json::RecordFields<OnPrepareDescriptor>& jsonFields() {
        static const json::RecordFields<OnPrepareDescriptor> fields{
            "OnPrepareDescriptor",
            {json::field("alveolus", &OnPrepareDescriptor::alveolus),
             json::field("descriptor", &OnPrepareDescriptor::descriptor),
             json::field("content", &OnPrepareDescriptor::content),
             json::field("placeholders", &OnPrepareDescriptor::placeholders)}};
        return fields;
    }
    KELPFORGE_JSON_RECORD(OnPrepareDescriptor)
};

} // namespace kelpforge::core::event
