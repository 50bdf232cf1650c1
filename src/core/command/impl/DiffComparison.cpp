/*
 * Works out which differences between an expected object and its live state deserve a report. Both
 * sides lose the configured pointers and take one canonical form, a JSON Patch from live to
 * expected is computed, and each operation passes a filter before it is kept. The filter looks
 * values up in the prepared live object, so it must be given the same copy the diff was made from.
 * The list of pointers is built beforehand from the two option lists, and comparing changes no
 * setting.
 */
#include "core/command/impl/DiffComparison.hpp"

#include "core/configuration/Unset.hpp"
#include "core/json/JsonPatch.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Utf8.hpp"

#include <algorithm>
#include <utility>

namespace kelpforge::core::command::impl {

using json::Json;
using json::JsonPointer;

namespace {

bool isUnsetList(const std::vector<std::string>& list) {
    return list.size() == 1 && list.front() == configuration::kUnset;
}

// The suffix is matched on the raw text of the path, not segment by segment: "Policy" covers
// "/spec/restartPolicy", and an empty suffix would cover every path.
bool endsWithAny(const std::string& path, const std::vector<std::string>& suffixes) {
    return std::any_of(suffixes.begin(), suffixes.end(),
                       [&](const std::string& suffix) { return path.ends_with(suffix); });
}

std::u16string toUtf16(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        char32_t c = util::Utf8::decode(text, at);
        // Code points from U+10000 up take two units: U+1F600 leaves 0xF600 after the subtraction,
        // which gives 0xD83D and 0xDE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

} // namespace

std::vector<JsonPointer> DiffComparison::pointersToStrip(const std::vector<std::string>& ignored,
                                                         const std::vector<std::string>& custom) {
    std::vector<JsonPointer> out;
    for (const auto* list : {&ignored, &custom}) {
        if (isUnsetList(*list)) {
            continue;
        }
        for (const auto& entry : *list) {
            out.emplace_back(entry);
        }
    }
    return out;
}

bool DiffComparison::utf16Less(const std::string& a, const std::string& b) {
    // UTF-8 byte order is code point order; it differs from UTF-16 order only where a
    // supplementary character meets one of U+E000..U+FFFF.
    auto supplementaryOrPrivate = [](const std::string& s) {
        // 0xEE is the first UTF-8 byte of U+E000, so a text without such bytes can be compared
        // without conversion.
        return std::any_of(s.begin(), s.end(),
                           [](char c) { return static_cast<unsigned char>(c) >= 0xEE; });
    };
    if (!supplementaryOrPrivate(a) && !supplementaryOrPrivate(b)) {
        return a < b;
    }
    return toUtf16(a) < toUtf16(b);
}

Json DiffComparison::sortObjects(const Json& value) {
    if (value.is_object()) {
        std::vector<std::pair<std::string, const Json*>> members;
        members.reserve(value.size());
        for (const auto& [name, member] : value.items()) {
            // Tested before the recursion, so an object that holds nulls alone stays as an empty
            // object: {"a":{"b":null}} becomes {"a":{}}. Nulls inside arrays are kept, as dropping
            // them would shift the indices.
            if (!member.is_null()) {
                members.emplace_back(name, &member);
            }
        }
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return utf16Less(a.first, b.first); });
        Json out = Json::object();
        for (const auto& [name, member] : members) {
            out[name] = sortObjects(*member);
        }
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& element : value) {
            out.push_back(sortObjects(element));
        }
        return out;
    }
    return value;
}

Json DiffComparison::prepare(const Json& object) const {
    Json current = object;
    for (const auto& pointer : settings_.pointersToStrip) {
        // Pointers are applied in order, each to what the earlier ones left. The empty pointer
        // designates the whole document and is skipped, as removing it would leave nothing to
        // compare.
        if (pointer.text().empty() || !pointer.designatesSomething(current)) {
            continue;
        }
        try {
            current = pointer.remove(current);
        } catch (const util::KelpforgeError&) {
            // Nothing to remove there: the object stays as it was.
        }
    }
    return sortObjects(current);
}

Json DiffComparison::doDiff(const Json& actual, const Json& expected) {
    return json::JsonPatch::diff(actual, expected);
}

Json DiffComparison::compare(const Json& expected, const Json& actual) const {
    Json preparedExpected = prepare(expected);
    Json preparedActual = prepare(actual);
    // The live object comes first, so a member that the cluster alone has shows up as a remove.
    Json patch = doDiff(preparedActual, preparedExpected);
    Lookup lookup = [&preparedActual](const std::string& path) -> const Json* {
        try {
            JsonPointer pointer(path);
            return pointer.designatesSomething(preparedActual) ? &pointer.get(preparedActual)
                                                               : nullptr;
        } catch (const util::KelpforgeError&) {
            return nullptr;
        }
    };
    Json kept = Json::array();
    // Paths are looked up in the unpatched live object. This suits array removals too, because
    // they run from the highest index down: removing /a/2 leaves /a/1 where it was.
    for (const auto& operation : patch) {
        if (isImportantDiff(operation, lookup)) {
            kept.push_back(operation);
        }
    }
    return kept;
}

bool DiffComparison::isImportantDiff(const Json& operation, const Lookup& lookup) const {
    auto text = [&operation](const char* member) {
        auto found = operation.find(member);
        return found != operation.end() && found->is_string() ? found->get<std::string>()
                                                              : std::string();
    };
    std::string op = text("op");
    // An add carries something the cluster lacks, so it is kept before any path or value is looked
    // at.
    if (op != "remove" && op != "replace") {
        return true;
    }
    std::string path = text("path");
    if (settings_.ignoreEmptyRemovals) {
        // The live value decides, for replace as well as remove: a live "annotations": {} that the
        // expected object lacks gives a remove of {}, which is dropped. A null lookup leaves the
        // decision to the path suffixes below.
        if (const Json* value = lookup(path)) {
            if (value->is_object() && prepare(*value).empty()) {
                return false;
            }
            if (value->is_array() && (value->empty() || isIgnorableArray(*value))) {
                return false;
            }
        }
    }
    if (endsWithAny(path, settings_.ignorableAttributes)) {
        return false;
    }
    if (isUnsetList(settings_.customIgnorableAttributes)) {
        return true;
    }
    return !endsWithAny(path, settings_.customIgnorableAttributes);
}

bool DiffComparison::isIgnorableArray(const Json& array) {
    return array.is_array() && array.size() == 1 && array[0].is_string() &&
           isIgnorableFinalizer(array);
}

bool DiffComparison::isIgnorableFinalizer(const Json& array) {
    if (!array.is_array() || array.empty() || !array[0].is_string()) {
        return false;
    }
    const auto& first = array[0].get_ref<const std::string&>();
    return first == "kubernetes.io/pv-protection" || first == "kubernetes.io/pvc-protection";
}

} // namespace kelpforge::core::command::impl
