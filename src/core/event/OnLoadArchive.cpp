/*
 * Ties the JSON names of the two fields to their members in one static table, built on the first
 * call and shared afterwards.
 */
#include "core/event/OnLoadArchive.hpp"

#include "core/json/JsonRecord.hpp"

namespace kelpforge::core::event {

KELPFORGE_RECORD_DEFINE(OnLoadArchive)

const json::RecordFields<OnLoadArchive>& OnLoadArchive::jsonFields() {
    static const json::RecordFields<OnLoadArchive> fields{
        "OnLoadArchive",
        {json::field("coordinates", &OnLoadArchive::coordinates),
         json::field("loader", &OnLoadArchive::loader)}};
    return fields;
}

} // namespace kelpforge::core::event
