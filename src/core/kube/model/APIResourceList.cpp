/*
 * Binds the members of the discovery list and its items to their JSON names, through one field
 * table per class that the record macros' code can work from.
 */
#include "core/kube/model/APIResourceList.hpp"

#include "core/json/JsonRecord.hpp"
namespace kelpforge::core::kube::model {

using json::field;
using json::RecordFields;

KELPFORGE_RECORD_DEFINE(APIResourceList::Item)
KELPFORGE_RECORD_DEFINE(APIResourceList)

const RecordFields<APIResourceList::Item>& APIResourceList::Item::jsonFields() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. "verbs" alone passes a third name, "verb".
    static const RecordFields<Item> fields{
        "APIResourceList.Item",
        {field("group", &Item::group_), field("kind", &Item::kind_), field("name", &Item::name_),
         field("singularName", &Item::singularName_), field("version", &Item::version_),
         field("namespaced", &Item::namespaced_), field("verbs", &Item::verb_, "verb")}};
    return fields;
}

const RecordFields<APIResourceList>& APIResourceList::jsonFields() {
    static const RecordFields<APIResourceList> fields{
        "APIResourceList",
        {field("kind", &APIResourceList::kind_), field("apiVersion", &APIResourceList::apiVersion_),
         field("resources", &APIResourceList::resources_)}};
    return fields;
}

} // namespace kelpforge::core::kube::model
