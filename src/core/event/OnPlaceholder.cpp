/*
 * Ties three JSON names to their members in one static table, built on the first call; sensitive
 * is not listed, so the table does not carry it.
 */
#include "core/event/OnPlaceholder.hpp"

#include "core/json/JsonRecord.hpp"

namespace kelpforge::core::event {

KELPFORGE_RECORD_DEFINE(OnPlaceholder)

const json::RecordFields<OnPlaceholder>& OnPlaceholder::jsonFields() {
    static const json::RecordFields<OnPlaceholder> fields{
        "OnPlaceholder",
        {json::field("name", &OnPlaceholder::name),
         json::field("defaultValue", &OnPlaceholder::defaultValue),
         json::field("resolvedValue", &OnPlaceholder::resolvedValue)}};
    return fields;
}

} // namespace kelpforge::core::event
