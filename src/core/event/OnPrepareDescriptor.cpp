/*
 * Ties the four JSON names of the event to their members in one static table, built on the first
 * call and returned by reference after that, so the table must stay unchanged.
 */
#include "core/event/OnPrepareDescriptor.hpp"

#include "core/json/JsonRecord.hpp"

namespace kelpforge::core::event {

KELPFORGE_RECORD_DEFINE(OnPrepareDescriptor)

const json::RecordFields<OnPrepareDescriptor>& OnPrepareDescriptor::jsonFields() {
    static const json::RecordFields<OnPrepareDescriptor> fields{
        "OnPrepareDescriptor",
        {json::field("alveolus", &OnPrepareDescriptor::alveolus),
         json::field("descriptor", &OnPrepareDescriptor::descriptor),
         json::field("content", &OnPrepareDescriptor::content),
         json::field("placeholders", &OnPrepareDescriptor::placeholders)}};
    return fields;
}

} // namespace kelpforge::core::event
