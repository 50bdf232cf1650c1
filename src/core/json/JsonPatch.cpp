/*
 * Checks, applies and computes RFC 6902 patches. The constructor rejects a malformed list up
 * front, so apply() can read "op", "path" and "value" without looking for them again. apply()
 * carries the operations out one after another on its own copy, leaving the work to the library's
 * patch(), except that a "test" whose target exists is decided here by sameValue(). diff() goes
 * the other way: diffInto() walks two documents together and collects operations in an array.
 * Errors name the operation through describe().
 */
#include "core/json/JsonPatch.hpp"

#include "core/json/JsonPointer.hpp"

#include <algorithm>
#include <set>

namespace kelpforge::core::json {
namespace {

// Also called for operations that have not passed the checks, so nothing about the members is
// assumed. Index 0 with {"op":"add","path":"/a"} gives "JSON Patch operation 0 ('add' at '/a')";
// without a usable "op" only the index is shown.
std::string describe(size_t index, const Json& operation) {
    std::string text = "JSON Patch operation " + std::to_string(index);
    if (operation.is_object()) {
        auto op = operation.find("op");
        auto path = operation.find("path");
        if (op != operation.end() && op->is_string()) {
            text += " ('" + op->get<std::string>() + "'";
            if (path != operation.end() && path->is_string()) {
                text += " at '" + path->get<std::string>() + "'";
            }
            text += ")";
        }
    }
    return text;
}

void checkPointerMember(size_t index, const Json& operation, const char* member) {
    auto it = operation.find(member);
    if (it == operation.end() || !it->is_string()) {
        throw util::InvalidArgumentError(describe(index, operation) + ": the member '" + member +
                                         "' must be a JSON Pointer text");
    }
    // The pointer is made for its constructor's check and dropped; the error is raised again with
    // the operation's index in front.
    try {
        JsonPointer pointer(it->get<std::string>());
    } catch (const util::InvalidArgumentError& e) {
        throw util::InvalidArgumentError(describe(index, operation) + ": " + e.what());
    }
}

// The path is the escaped pointer of the pair being compared, "" for the whole documents.
// Operations go to the end of out, in the order they must be applied.
void diffInto(const Json& source, const Json& target, const std::string& path, Json& out) {
    if (source.is_object() && target.is_object()) {
        for (const auto& [name, value] : source.items()) {
            // Without escaping, a member "a/b" would read as two levels; under "/x" it becomes
            // "/x/a~1b".
            std::string childPath = path + "/" + JsonPointer::escape(name);
            auto it = target.find(name);
            if (it != target.end()) {
                diffInto(value, *it, childPath, out);
            } else {
                out.push_back(Json{{"op", "remove"}, {"path", childPath}});
            }
        }
        // Members of both objects were handled above, so only new names are left. Member order is
        // not compared: objects that differ in order alone give no operation.
        for (const auto& [name, value] : target.items()) {
            if (!source.contains(name)) {
                out.push_back(Json{{"op", "add"},
                                   {"path", path + "/" + JsonPointer::escape(name)},
                                   {"value", value}});
            }
        }
        return;
    }
    if (source.is_array() && target.is_array()) {
        // Elements are paired by index, with no search for moved ones: from [1,2] to [0,1,2] gives
        // replace /0, replace /1 and add /2.
        size_t common = std::min(source.size(), target.size());
        for (size_t i = 0; i < common; ++i) {
            diffInto(source[i], target[i], path + "/" + std::to_string(i), out);
        }
        // Highest index first: each removal leaves the indexes of the next ones in place.
        for (size_t i = source.size(); i > common; --i) {
            // i runs one above the index, which keeps the unsigned counter from passing below
            // zero. Shrinking four elements to two removes /3, then /2.
            out.push_back(Json{{"op", "remove"}, {"path", path + "/" + std::to_string(i - 1)}});
        }
        // Lowest index first: each add lands exactly at the array's current end, the highest index
        // an "add" accepts.
        for (size_t i = common; i < target.size(); ++i) {
            out.push_back(Json{
                {"op", "add"}, {"path", path + "/" + std::to_string(i)}, {"value", target[i]}});
        }
        return;
    }
    // Reached for scalars and for pairs of different kinds. The library compares numbers by value,
    // so 1 against 1.0 gives no operation.
    if (source != target) {
        out.push_back(Json{{"op", "replace"}, {"path", path}, {"value", target}});
    }
}

// Equality of JSON values: objects are sets of members (RFC 6902 'test'), while the ordered
// documents compare their members in order.
bool sameValue(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) {
            return false;
        }
        // Names are unique within an object, so with equal sizes it is enough that every member of
        // a has its equal in b.
        for (const auto& [name, value] : a.items()) {
            auto other = b.find(name);
            if (other == b.end() || !sameValue(value, *other)) {
                return false;
            }
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        // The size test must come first, as std::equal reads as many elements from b as a has.
        // Passing sameValue keeps objects inside arrays free of member order too.
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), sameValue);
    }
    return a == b;
}

} // namespace

JsonPatch::JsonPatch(Json operations) : operations_(std::move(operations)) {
    static const std::set<std::string> kNames{"add", "remove", "replace", "move", "copy", "test"};
    if (!operations_.is_array()) {
        throw util::InvalidArgumentError("A JSON Patch must be an array of operations, got " +
                                         std::string(operations_.type_name()));
    }
    for (size_t i = 0; i < operations_.size(); ++i) {
        const Json& operation = operations_[i];
        if (!operation.is_object()) {
            throw util::InvalidArgumentError(describe(i, operation) + " must be an object");
        }
        auto op = operation.find("op");
        if (op == operation.end() || !op->is_string() || !kNames.contains(op->get<std::string>())) {
            throw util::InvalidArgumentError(
                describe(i, operation) +
                ": 'op' must be one of add, remove, replace, move, copy, "
                "test, got " +
                (op == operation.end() ? std::string("nothing") : op->dump()));
        }
        checkPointerMember(i, operation, "path");
        // The check above has shown "op" to be a string, which get_ref needs.
        const auto& name = op->get_ref<const std::string&>();
        if (name == "move" || name == "copy") {
            checkPointerMember(i, operation, "from");
        }
        if ((name == "add" || name == "replace" || name == "test") &&
            !operation.contains("value")) {
            throw util::InvalidArgumentError(describe(i, operation) + ": the member 'value' is "
                                                                      "missing");
        }
    }
}

Json JsonPatch::apply(const Json& document) const {
    // One operation at a time, so a failure names the operation that could not be carried out.
    Json current = document;
    for (size_t i = 0; i < operations_.size(); ++i) {
        const Json& operation = operations_[i];
        if (operation["op"] == "remove" && operation["path"] == "") {
            throw util::InvalidArgumentError(describe(i, operation) +
                                             ": the whole document cannot be removed");
        }
        // The library's own "test" would compare members in order and refuse {"a":1,"b":2} against
        // {"b":2,"a":1}. When the pointer designates nothing, the operation goes on to patch()
        // below, which raises the error.
        if (operation["op"] == "test") {
            JsonPointer pointer(operation["path"].get<std::string>());
            if (pointer.designatesSomething(current)) {
                if (!sameValue(pointer.get(current), operation["value"])) {
                    throw util::InvalidArgumentError(describe(i, operation) +
                                                     " failed: unsuccessful: " + operation.dump());
                }
                continue;
            }
        }
        try {
            // patch() returns a new document, so current changes only when the operation succeeds
            // and the caller's document stays as it was.
            current = current.patch(Json::array({operation}));
        } catch (const Json::exception& e) {
            // The library's text starts with "[json.exception.kind.id] "; what follows the first
            // "] " is the reason.
            std::string reason = e.what();
            auto bracket = reason.find("] ");
            if (bracket != std::string::npos) {
                reason = reason.substr(bracket + 2);
            }
            throw util::InvalidArgumentError(describe(i, operation) + " failed: " + reason);
        }
    }
    return current;
}

Json JsonPatch::diff(const Json& source, const Json& target) {
    Json out = Json::array();
    diffInto(source, target, "", out);
    return out;
}

} // namespace kelpforge::core::json
