#pragma once

#include "core/json/JsonRecord.hpp"

#include <optional>
#include <string>

namespace kelpforge::core::event {

// Fired when an archive is about to be loaded. `loader` is kept for the record's shape and is
// never set.
struct OnLoadArchive {
    std::string coordinates;
    std::optional<std::string> loader;

    static const json::RecordFields<OnLoadArchive>& jsonFields() {
        static const json::RecordFields<OnLoadArchive> fields{
            "OnLoadArchive",
            {json::field("coordinates", &OnLoadArchive::coordinates),
             json::field("loader", &OnLoadArchive::loader)}};
        return fields;
    }
    KELPFORGE_JSON_RECORD(OnLoadArchive)
};

} // namespace kelpforge::core::event
