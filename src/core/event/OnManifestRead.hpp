#pragma once

#include "core/descriptor/Manifest.hpp"
#include "core/json/JsonRecord.hpp"

namespace kelpforge::core::event {

// Fired after each manifest is read, on the reading thread; a referenced manifest's before that
// of the manifest naming it.
struct OnManifestRead {
    descriptor::Manifest manifest;

    static const json::RecordFields<OnManifestRead>& jsonFields() {
        static const json::RecordFields<OnManifestRead> fields{
            "OnManifestRead", {json::field("manifest", &OnManifestRead::manifest)}};
        return fields;
    }
    KELPFORGE_JSON_RECORD(OnManifestRead)
};

} // namespace kelpforge::core::event
