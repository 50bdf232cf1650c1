/*
 * Ties the JSON name "manifest" to its member in one static table, built on the first call and
 * shared afterwards.
 */
#include "core/event/OnManifestRead.hpp"

#include "core/json/JsonRecord.hpp"

namespace kelpforge::core::event {

KELPFORGE_RECORD_DEFINE(OnManifestRead)

const json::RecordFields<OnManifestRead>& OnManifestRead::jsonFields() {
    static const json::RecordFields<OnManifestRead> fields{
        "OnManifestRead", {json::field("manifest", &OnManifestRead::manifest)}};
    return fields;
}

} // namespace kelpforge::core::event
