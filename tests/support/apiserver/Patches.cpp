/*
 * Applies a strategic merge patch to a JSON value and returns the result, leaving both inputs
 * untouched. strategicMerge walks the patch object member by member, calling itself for nested
 * objects and mergeList for arrays; mergeList picks a merge key by field name and calls
 * strategicMerge again for each matching element. Members that start with "$" steer the merge and
 * are not merged as members. List deletions, ordering and key retention run after the ordinary
 * members, because they act on the merged state.
 */
#include "Patches.hpp"

#include <algorithm>
#include <optional>
#include <set>

namespace kelpforge::testsupport::apiserver {
namespace {

const std::string kOrderPrefix = "$setElementOrder/";
const std::string kDeletePrefix = "$deleteFromPrimitiveList/";

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// An element with a "$patch" member may lack the key, so a bare directive does not stop a keyed
// merge. An empty list passes.
bool allObjectsWith(const Json& list, const std::string& key) {
    return std::all_of(list.begin(), list.end(), [&](const Json& item) {
        return item.is_object() && (item.contains(key) || item.contains("$patch"));
    });
}

// The merge key of a list member, or none when the list is replaced as a whole.
std::optional<std::string> mergeKeyOf(const std::string& field, const Json& original,
                                      const Json& patch) {
    // A missing original raises no objection, so the patch alone decides; an existing array must
    // carry the key too, or the list is replaced.
    auto objects = [&](const std::string& key) {
        return allObjectsWith(patch, key) &&
               (!original.is_array() || allObjectsWith(original, key));
    };
    // Container ports and Service ports share this field name, so their members tell them apart. A
    // patch of [{"port": 80}] against elements that have only containerPort fits neither key and
    // replaces the list.
    if (field == "ports") {
        if (objects("containerPort")) {
            return "containerPort";
        }
        if (objects("port")) {
            return "port";
        }
        return std::nullopt;
    }
    if (field == "volumeMounts" && objects("mountPath")) {
        return "mountPath";
    }
    if (field == "volumeDevices" && objects("devicePath")) {
        return "devicePath";
    }
    if (field == "hostAliases" && objects("ip")) {
        return "ip";
    }
    if ((field == "conditions") && objects("type")) {
        return "type";
    }
    if (!patch.empty() && objects("name")) {
        return "name";
    }
    return std::nullopt;
}

// A patch element without its directives, for an element the original lacks.
Json withoutDirectives(const Json& value) {
    if (value.is_object()) {
        return strategicMerge(Json::object(), value);
    }
    return value;
}

// With a key, elements are applied in patch order: original elements keep their places, new ones
// go to the end, and two patch elements with the same key merge into one.
Json mergeList(const std::string& field, const Json& original, const Json& patch) {
    for (const auto& item : patch) {
        // A lone marker swaps the whole list for the other elements: [{"$patch": "replace"},
        // {"name": "a"}] gives [{"name": "a"}], whatever the original held.
        if (item.is_object() && item.size() == 1 && item.value("$patch", "") == "replace") {
            Json replaced = Json::array();
            for (const auto& other : patch) {
                if (&other != &item) {
                    replaced.push_back(withoutDirectives(other));
                }
            }
            return replaced;
        }
    }
    auto key = mergeKeyOf(field, original, patch);
    if (!key) {
        Json replaced = Json::array();
        for (const auto& item : patch) {
            replaced.push_back(withoutDirectives(item));
        }
        return replaced;
    }
    Json result = original.is_array() ? original : Json::array();
    for (const auto& item : patch) {
        // A directive without the key identifies no element, so it is passed over.
        if (!item.contains(*key)) {
            continue;
        }
        auto found = std::find_if(result.begin(), result.end(), [&](const Json& existing) {
            return existing.is_object() && existing.contains(*key) && existing[*key] == item[*key];
        });
        // A delete that matches nothing is dropped below, not appended as a new element.
        bool remove = item.value("$patch", "") == "delete";
        if (found != result.end()) {
            if (remove) {
                result.erase(found);
            } else {
                *found = strategicMerge(*found, item);
            }
        } else if (!remove) {
            result.push_back(withoutDirectives(item));
        }
    }
    return result;
}

// Items named in the order list come first, in its order; the others keep theirs after them.
Json reorder(const Json& list, const Json& order, const std::string& field) {
    if (!list.is_array() || !order.is_array()) {
        return list;
    }
    std::optional<std::string> key;
    if (!order.empty() && order.front().is_object()) {
        // The order list takes the place of the patch here, so both lists must agree on a key;
        // otherwise the order is left alone.
        key = mergeKeyOf(field, list, order);
        if (!key) {
            return list;
        }
    }
    auto identity = [&](const Json& item) -> Json {
        if (key) {
            return item.is_object() && item.contains(*key) ? item[*key] : Json();
        }
        return item;
    };
    Json result = Json::array();
    // One order entry claims one element, so duplicates survive: [a, a, b] ordered by [b, a] gives
    // [b, a, a].
    std::vector<bool> used(list.size(), false);
    for (const auto& wanted : order) {
        for (size_t i = 0; i < list.size(); ++i) {
            if (!used[i] && identity(list[i]) == identity(wanted)) {
                used[i] = true;
                result.push_back(list[i]);
                break;
            }
        }
    }
    for (size_t i = 0; i < list.size(); ++i) {
        if (!used[i]) {
            result.push_back(list[i]);
        }
    }
    return result;
}

} // namespace

Json strategicMerge(const Json& original, const Json& patch) {
    if (!patch.is_object()) {
        return patch;
    }
    std::string directive = patch.value("$patch", "");
    // The directive must be erased before the recursive call, which would otherwise return to this
    // branch without end. Merging onto an empty object also strips nulls and nested directives
    // from the replacement.
    if (directive == "replace") {
        Json replaced = patch;
        replaced.erase("$patch");
        return strategicMerge(Json::object(), replaced);
    }
    Json result = original.is_object() ? original : Json::object();
    for (const auto& [name, value] : patch.items()) {
        if (name.empty() || name.front() == '$') {
            continue;
        }
        if (value.is_null()) {
            result.erase(name);
        } else if (value.is_object()) {
            if (value.value("$patch", "") == "delete") {
                result.erase(name);
                continue;
            }
            // An absent member starts as an empty object instead of being copied from the patch,
            // so directives inside the new subtree are dropped as well.
            result[name] =
                strategicMerge(result.contains(name) ? result[name] : Json::object(), value);
        } else if (value.is_array()) {
            result[name] = mergeList(name, result.contains(name) ? result[name] : Json(), value);
        } else {
            result[name] = value;
        }
    }
    for (const auto& [name, value] : patch.items()) {
        // The value lists what to take out: "$deleteFromPrimitiveList/finalizers": ["a"] turns
        // ["a", "b"] into ["b"].
        if (startsWith(name, kDeletePrefix)) {
            std::string field = name.substr(kDeletePrefix.size());
            if (result.contains(field) && result[field].is_array() && value.is_array()) {
                Json kept = Json::array();
                for (const auto& item : result[field]) {
                    if (std::find(value.begin(), value.end(), item) == value.end()) {
                        kept.push_back(item);
                    }
                }
                result[field] = kept;
            }
        } else if (startsWith(name, kOrderPrefix)) {
            std::string field = name.substr(kOrderPrefix.size());
            if (result.contains(field)) {
                result[field] = reorder(result[field], value, field);
            }
        }
    }
    // Runs last, so a member just merged survives only if it is listed. Patching {"type":
    // "RollingUpdate", "rollingUpdate": {}} with {"$retainKeys": ["type"], "type": "Recreate"}
    // leaves {"type": "Recreate"}.
    if (patch.contains("$retainKeys") && patch["$retainKeys"].is_array()) {
        const Json& keep = patch["$retainKeys"];
        Json retained = Json::object();
        for (const auto& [name, value] : result.items()) {
            if (std::find(keep.begin(), keep.end(), Json(name)) != keep.end()) {
                retained[name] = value;
            }
        }
        result = retained;
    }
    return result;
}

} // namespace kelpforge::testsupport::apiserver
