/*
 * Keeps Kubernetes objects in memory and answers API requests on them with a status and a JSON
 * body. handle() takes the lock; handleLocked() drops objects whose termination has run out, tries
 * discovery, then resolves the path and calls the read or write method for it. Creates and updates
 * go through field checks, defaults, validation and normalized(), and end in store(); finalize()
 * takes entries out. One ordered map keyed by keyOf() holds every kind, so a collection is a run
 * of neighbouring keys. Methods that take no lock themselves rely on a caller holding mutex_.
 */
#include "ObjectStore.hpp"

#include "Patches.hpp"
#include "Validation.hpp"

#include <algorithm>
#include <ctime>
#include <set>
#include <sstream>
#include <stdexcept>

namespace kelpforge::testsupport::apiserver {
namespace {

// The names checkFields() accepts under metadata. kMetadataOrder below lists the same names for
// layout, so the two must change together: a name added only here is accepted but written after
// the ordered ones, and a name added only there is still treated as unknown on a write.
const std::set<std::string> kMetadataFields = {"name",
                                               "generateName",
                                               "namespace",
                                               "selfLink",
                                               "uid",
                                               "resourceVersion",
                                               "generation",
                                               "creationTimestamp",
                                               "deletionTimestamp",
                                               "deletionGracePeriodSeconds",
                                               "labels",
                                               "annotations",
                                               "ownerReferences",
                                               "finalizers",
                                               "managedFields"};

// The order in which a real server writes metadata members.
const std::vector<std::string> kMetadataOrder = {"name",
                                                 "generateName",
                                                 "namespace",
                                                 "selfLink",
                                                 "uid",
                                                 "resourceVersion",
                                                 "generation",
                                                 "creationTimestamp",
                                                 "deletionTimestamp",
                                                 "deletionGracePeriodSeconds",
                                                 "labels",
                                                 "annotations",
                                                 "ownerReferences",
                                                 "finalizers",
                                                 "managedFields"};

// Plain text rather than a Status object: it answers unknown groups, versions and paths, while an
// unknown resource inside a served group version gets resourceNotFound().
const char kNotFoundText[] = "404 page not found\n";

// Carries the JSON unserialised. handle() dumps it after releasing the lock, and update()'s caller
// scale() can still rewrite the document before that happens.
Answer deferred(int status, Json document) {
    Answer answer;
    answer.status = status;
    answer.document = std::move(document);
    return answer;
}

// Turns "%2F" into "/". A "%" that is not followed by two hex digits, as in "100%", is copied
// unchanged instead of failing, and "+" stays "+".
std::string percentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(text[i + 1]) &&
            std::isxdigit(text[i + 2])) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits first and decodes afterwards, so an encoded slash stays inside its segment:
// "/api/v1/a%2Fb" gives "api", "v1", "a/b". Empty segments are dropped, which makes leading,
// trailing and doubled slashes irrelevant to routing.
std::vector<std::string> segmentsOf(const std::string& path) {
    std::vector<std::string> segments;
    std::stringstream in(path);
    std::string segment;
    while (std::getline(in, segment, '/')) {
        if (!segment.empty()) {
            segments.push_back(percentDecode(segment));
        }
    }
    return segments;
}

std::string inQuotes(const std::string& text) {
    return "\"" + text + "\"";
}

// The "details" member of a Status. Its kind holds the plural, such as "deployments", whereas
// invalid() puts the singular kind there. The group is left out for core resources, whose group is
// the empty string.
Json details(const ResourceType& type, const std::string& name) {
    Json details = Json::object();
    details["name"] = name;
    if (!type.group.empty()) {
        details["group"] = type.group;
    }
    details["kind"] = type.plural;
    return details;
}

Answer notFound(const ResourceType& type, const std::string& name) {
    return statusAnswer(404, "NotFound", type.qualified() + " " + inQuotes(name) + " not found",
                        details(type, name));
}

// Built by hand because the caller has only the namespace's name at this point; the ResourceType
// in play is that of the object being written.
Answer namespaceNotFound(const std::string& ns) {
    return statusAnswer(404, "NotFound", "namespaces " + inQuotes(ns) + " not found",
                        Json{{"name", ns}, {"kind", "namespaces"}});
}

Answer resourceNotFound() {
    return statusAnswer(404, "NotFound", "the server could not find the requested resource",
                        Json::object());
}

Answer badRequest(const std::string& message) {
    return statusAnswer(400, "BadRequest", message);
}

Answer conflict(const ResourceType& type, const std::string& name, const std::string& why) {
    return statusAnswer(409, "Conflict",
                        "Operation cannot be fulfilled on " + type.qualified() + " " +
                            inQuotes(name) + ": " + why,
                        details(type, name));
}

const char kModified[] = "the object has been modified; please apply your changes to the latest "
                         "version and try again";

// A 422 with a single cause, for the checks made in this file. Findings of validate() go through
// invalidAnswer() instead, which takes a list of errors.
Answer invalid(const ResourceType& type, const std::string& name, const std::string& field,
               const std::string& reason, const std::string& detail) {
    Json cause = {{"reason", reason}, {"message", detail}, {"field", field}};
    Json body = Json::object();
    body["name"] = name;
    if (!type.group.empty()) {
        body["group"] = type.group;
    }
    body["kind"] = type.kind;
    body["causes"] = Json::array({cause});
    return statusAnswer(422, "Invalid",
                        type.qualifiedKind() + " " + inQuotes(name) + " is invalid: " + field +
                            ": " + detail,
                        body);
}

Answer methodNotAllowed() {
    return statusAnswer(405, "MethodNotAllowed",
                        "the server does not allow this method on the requested resource",
                        Json::object());
}

// Gives "" for an absent member, a member that is not a string, and an object that is not an
// object at all. Callers therefore cannot tell an absent value from an empty one, and treat both
// as "not given".
std::string text(const Json& object, const char* name) {
    if (object.is_object() && object.contains(name) && object[name].is_string()) {
        return object[name].get<std::string>();
    }
    return "";
}

// Replaces a missing or non-object metadata with an empty object, so callers can write to it at
// once. The reference points into the object: adding top-level members afterwards can move it, so
// fetch it again after such a step.
Json& metadataOf(Json& object) {
    if (!object.contains("metadata") || !object["metadata"].is_object()) {
        object["metadata"] = Json::object();
    }
    return object["metadata"];
}

// kind, apiVersion and metadata first, metadata in a real server's order, the rest as given.
Json normalized(const Json& object) {
    // Every stored object passes through here, which gives both sides of update()'s "nothing
    // changed" comparison the same layout.
    Json out = Json::object();
    out["kind"] = object.value("kind", "");
    out["apiVersion"] = object.value("apiVersion", "");
    Json metadata = Json::object();
    const Json given = object.contains("metadata") && object["metadata"].is_object()
                           ? object["metadata"]
                           : Json::object();
    for (const auto& name : kMetadataOrder) {
        if (given.contains(name)) {
            metadata[name] = given[name];
        }
    }
    // Appends members that the order list does not name, so that normalising loses nothing.
    for (const auto& [name, value] : given.items()) {
        if (!metadata.contains(name)) {
            metadata[name] = value;
        }
    }
    out["metadata"] = metadata;
    for (const auto& [name, value] : object.items()) {
        if (name != "kind" && name != "apiVersion" && name != "metadata") {
            out[name] = value;
        }
    }
    return out;
}

// Everything but metadata and status, to tell whether the generation moves.
Json specOf(const Json& object) {
    // What is left decides whether generation moves: changing a label or the status leaves the
    // result equal, changing spec.replicas does not.
    Json out = object;
    out.erase("metadata");
    out.erase("status");
    out.erase("kind");
    out.erase("apiVersion");
    return out;
}

// Drops parameters and blanks and lowers the case, so "Application/Merge-Patch+JSON;
// charset=utf-8" compares equal to "application/merge-patch+json".
std::string mediaType(const std::string& contentType) {
    std::string type = contentType.substr(0, contentType.find(';'));
    type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return c == ' '; }),
               type.end());
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return type;
}

// Label selectors: "a=b", "a==b", "a!=b", "a", "!a", "a in (x,y)", "a notin (x)".
bool matchesLabels(const Json& labels, const std::string& selector) {
    std::vector<std::string> terms;
    std::string current;
    // Commas split the selector only outside parentheses: "tier in (a,b),app=web" has to become
    // the two terms "tier in (a,b)" and "app=web", not three.
    int depth = 0;
    for (char c : selector) {
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        }
        if (c == ',' && depth == 0) {
            terms.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    terms.push_back(current);
    auto trim = [](std::string s) {
        s.erase(0, s.find_first_not_of(' '));
        s.erase(s.find_last_not_of(' ') + 1);
        return s;
    };
    auto label = [&](const std::string& key) -> std::optional<std::string> {
        if (labels.is_object() && labels.contains(key) && labels[key].is_string()) {
            return labels[key].get<std::string>();
        }
        return std::nullopt;
    };
    // Every term must hold; the first that does not ends the search. Blank terms are skipped, so
    // an empty selector matches everything. The order of the tests below matters, because the
    // later operators also occur inside the earlier ones.
    for (auto term : terms) {
        term = trim(term);
        if (term.empty()) {
            continue;
        }
        size_t in = term.find(" in ");
        size_t notin = term.find(" notin ");
        if (in != std::string::npos || notin != std::string::npos) {
            bool negate = notin != std::string::npos;
            std::string key = trim(term.substr(0, negate ? notin : in));
            size_t open = term.find('('), close = term.find(')');
            std::set<std::string> values;
            std::stringstream items(term.substr(open + 1, close - open - 1));
            std::string item;
            while (std::getline(items, item, ',')) {
                values.insert(trim(item));
            }
            auto value = label(key);
            // An absent label is no member of the set, so "tier notin (a)" accepts an object
            // without the label "tier" while "tier in (a)" refuses it.
            bool member = value && values.count(*value) > 0;
            if (member == negate) {
                return false;
            }
        } else if (size_t ne = term.find("!="); ne != std::string::npos) {
            // "!=" is looked for before "=", which it contains; otherwise "a!=b" would be read as
            // a key "a!" with the value "b". An object without the label passes.
            auto value = label(trim(term.substr(0, ne)));
            if (value && *value == trim(term.substr(ne + 2))) {
                return false;
            }
        } else if (size_t eq = term.find('='); eq != std::string::npos) {
            // "a==b" has to skip two characters, since skipping one would compare the label with
            // "=b".
            size_t skip = term.compare(eq, 2, "==") == 0 ? 2 : 1;
            auto value = label(trim(term.substr(0, eq)));
            if (!value || *value != trim(term.substr(eq + skip))) {
                return false;
            }
        } else if (term.front() == '!') {
            // Reached only by terms without "=", so a leading "!" here means that the label must
            // be absent, whatever value it would have.
            if (label(trim(term.substr(1)))) {
                return false;
            }
        } else if (!label(term)) {
            return false;
        }
    }
    return true;
}

// Field selectors on metadata.name and metadata.namespace.
bool matchesFields(const Json& metadata, const std::string& selector) {
    std::stringstream in(selector);
    std::string term;
    while (std::getline(in, term, ',')) {
        // The operator is found by its longest form first: "!=" before "=", and "==" is recognised
        // when the value is cut out, so "metadata.name==web" yields "web".
        bool negate = term.find("!=") != std::string::npos;
        size_t at = term.find(negate ? "!=" : "=");
        if (at == std::string::npos) {
            continue;
        }
        std::string field = term.substr(0, at);
        std::string value =
            term.substr(at + (negate ? 2 : (term.compare(at, 2, "==") == 0 ? 2 : 1)));
        std::string actual;
        if (field == "metadata.name") {
            actual = text(metadata, "name");
        } else if (field == "metadata.namespace") {
            actual = text(metadata, "namespace");
        } else {
            // A field other than these two does not narrow the result; the term is passed over.
            continue;
        }
        // Fails on equality for "!=" and on inequality for "=". With "metadata.name!=web" and an
        // object named "web" both sides are true, so the object is left out.
        if ((actual == value) == negate) {
            return false;
        }
    }
    return true;
}

// Looks for the tag only after the last slash, because a registry's port also follows a colon:
// "registry:5000/app" has no tag and gives "Always", "registry:5000/app:1.2" gives "IfNotPresent".
// A digest pins the image, so it is tested before the tag.
std::string defaultImagePullPolicy(const std::string& image) {
    size_t slash = image.rfind('/');
    std::string last = slash == std::string::npos ? image : image.substr(slash + 1);
    if (last.find('@') != std::string::npos) {
        return "IfNotPresent";
    }
    size_t colon = last.find(':');
    if (colon == std::string::npos || last.substr(colon + 1) == "latest") {
        return "Always";
    }
    return "IfNotPresent";
}

// Fills in only what a container leaves out and changes no value that was sent. A field that is
// absent or not an array, and entries that are not objects, are left as they are.
void defaultContainers(Json& podSpec, const char* field) {
    if (!podSpec.contains(field) || !podSpec[field].is_array()) {
        return;
    }
    for (auto& container : podSpec[field]) {
        if (!container.is_object()) {
            continue;
        }
        if (!container.contains("imagePullPolicy")) {
            container["imagePullPolicy"] = defaultImagePullPolicy(text(container, "image"));
        }
        if (!container.contains("resources")) {
            container["resources"] = Json::object();
        }
        if (!container.contains("terminationMessagePath")) {
            container["terminationMessagePath"] = "/dev/termination-log";
        }
        if (!container.contains("terminationMessagePolicy")) {
            container["terminationMessagePolicy"] = "File";
        }
        if (container.contains("ports") && container["ports"].is_array()) {
            for (auto& port : container["ports"]) {
                if (port.is_object() && !port.contains("protocol")) {
                    port["protocol"] = "TCP";
                }
            }
        }
    }
}

// Serves both a Pod's own spec and the pod template of the workload kinds. Running it again on its
// own result changes nothing, which lets an unchanged update compare equal to what is stored.
void defaultPodSpec(Json& spec) {
    if (!spec.is_object()) {
        return;
    }
    defaultContainers(spec, "initContainers");
    defaultContainers(spec, "containers");
    const std::pair<const char*, Json> defaults[] = {{"restartPolicy", "Always"},
                                                     {"terminationGracePeriodSeconds", 30},
                                                     {"dnsPolicy", "ClusterFirst"},
                                                     {"securityContext", Json::object()},
                                                     {"schedulerName", "default-scheduler"}};
    for (const auto& [name, value] : defaults) {
        if (!spec.contains(name)) {
            spec[name] = value;
        }
    }
}

// Standard base64 with padding: whole groups of three bytes first, then the one or two left over.
// "hi" gives "aGk=", a single byte ends in "==", and an empty string gives an empty string. The
// casts to unsigned char keep bytes above 0x7f from being sign-extended into the neighbouring
// bits.
std::string base64(const std::string& bytes) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) {
            out += alphabet[(n >> shift) & 63];
        }
    }
    if (i < bytes.size()) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) {
            n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// A Secret's stringData is write-only: merged into data, over what data holds, and never kept.
void mergeStringData(const ResourceType& type, Json& object) {
    if (type.custom || type.kind != "Secret" || !object.contains("stringData")) {
        return;
    }
    if (object["stringData"].is_object()) {
        if (!object.contains("data") || !object["data"].is_object()) {
            object["data"] = Json::object();
        }
        for (const auto& [key, value] : object["stringData"].items()) {
            // The stored data holds base64 while stringData arrives as plain text, so "hi" is
            // stored as "aGk=".
            object["data"][key] = base64(value.get<std::string>());
        }
    }
    object.erase("stringData");
}

// "app=web,tier=front": how a Scale's status names its selector.
std::string selectorText(const Json& object) {
    std::string out;
    const Json* labels = nullptr;
    if (object.contains("spec") && object["spec"].is_object() &&
        object["spec"].contains("selector") && object["spec"]["selector"].is_object() &&
        object["spec"]["selector"].contains("matchLabels")) {
        labels = &object["spec"]["selector"]["matchLabels"];
    }
    if (labels != nullptr && labels->is_object()) {
        // Sorting through a map makes the text independent of the order in which the labels were
        // written.
        std::map<std::string, std::string> sorted;
        for (const auto& [key, value] : labels->items()) {
            sorted[key] = value.is_string() ? value.get<std::string>() : value.dump();
        }
        for (const auto& [key, value] : sorted) {
            out += (out.empty() ? "" : ",") + key + "=" + value;
        }
    }
    return out;
}

// The Scale view of a workload, computed from the object each time and not stored. An absent
// spec.replicas reads as 1 and an absent status.replicas as 0. The metadata carries the parent's
// resourceVersion, which scale() later compares with the one sent back.
Json scaleOf(const Json& object) {
    const Json& metadata = object["metadata"];
    Json scaleMetadata = Json::object();
    for (const char* name : {"name", "namespace", "uid", "resourceVersion", "creationTimestamp"}) {
        if (metadata.contains(name)) {
            scaleMetadata[name] = metadata[name];
        }
    }
    Json replicas = 1;
    if (object.contains("spec") && object["spec"].is_object() &&
        object["spec"].contains("replicas")) {
        replicas = object["spec"]["replicas"];
    }
    Json current = 0;
    if (object.contains("status") && object["status"].is_object() &&
        object["status"].contains("replicas")) {
        current = object["status"]["replicas"];
    }
    return Json{{"kind", "Scale"},
                {"apiVersion", "autoscaling/v1"},
                {"metadata", scaleMetadata},
                {"spec", {{"replicas", replicas}}},
                {"status", {{"replicas", current}, {"selector", selectorText(object)}}}};
}

} // namespace

// Namespaces get a termination of their own: they go as soon as they hold no objects, and after
// 1000 ms at the latest, counted at the next request that sweeps. The four initial namespaces must
// exist before anything namespaced is seeded, since seed() refuses an object whose namespace is
// not stored.
ObjectStore::ObjectStore() : random_(std::random_device{}()) {
    terminationByResource_["namespaces"] = Termination{0, std::chrono::milliseconds(1000), true};
    for (const char* ns : {"default", "kube-node-lease", "kube-public", "kube-system"}) {
        seed(Json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
    }
}

// The unit separator 0x1f divides the parts, so "pods" cannot run into a longer plural with the
// same beginning. Writing it as "|", a deployment's key is "apps|deployments|default|web" and a
// namespace's is "|namespaces||default". The version is not part of the key: all served versions
// of a resource share one stored object.
std::string ObjectStore::keyOf(const std::string& group, const std::string& plural,
                               const std::string& ns, const std::string& name) {
    return group + '\x1f' + plural + '\x1f' + ns + '\x1f' + name;
}

// UTC with whole seconds, the form object timestamps take. Termination is timed by the steady
// clock in deletedAt instead, so a change of the system time does not disturb it.
std::string ObjectStore::now() {
    std::time_t seconds = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

// A random UUID in the version 4 layout: the "4" stands fixed and "y" becomes one of 8, 9, a or b.
// A digit of 7 gives 7 % 4 = 3 and thus hex[11], "b". It draws from random_, so the caller must
// hold mutex_.
std::string ObjectStore::newUid() {
    std::uniform_int_distribution<int> digit(0, 15);
    const char* hex = "0123456789abcdef";
    std::string uid = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
    for (auto& c : uid) {
        if (c == 'x') {
            c = hex[digit(random_)];
        } else if (c == 'y') {
            c = hex[8 + digit(random_) % 4];
        }
    }
    return uid;
}

std::uint64_t ObjectStore::resourceVersion() const {
    std::lock_guard guard(mutex_);
    return revision_;
}

// Applies to deletions from now on. An object already terminating keeps the setting that remove()
// copied into its entry.
void ObjectStore::setTermination(Termination termination) {
    std::lock_guard guard(mutex_);
    termination_ = termination;
}

void ObjectStore::setTermination(const std::string& plural, Termination termination) {
    std::lock_guard guard(mutex_);
    terminationByResource_[plural] = termination;
}

// A setting for the plural wins over the general one. The lookup goes by plural alone, so
// resources of the same plural in different groups share a setting.
Termination ObjectStore::terminationFor(const std::string& plural) const {
    auto found = terminationByResource_.find(plural);
    return found != terminationByResource_.end() ? found->second : termination_;
}

// Puts an object in place for a test without the checks a request goes through: no field check, no
// validation, no refusal of an existing name, which is simply replaced. A kind the catalogue does
// not know, an absent namespace or an absent name throws std::invalid_argument. Seeding a custom
// resource definition first makes its kind available to later seeds, because store() registers it.
void ObjectStore::seed(Json object) {
    std::lock_guard guard(mutex_);
    const ResourceType* type =
        catalog_.findKind(object.value("apiVersion", ""), object.value("kind", ""));
    if (type == nullptr) {
        throw std::invalid_argument("the stand-in serves no kind " + object.value("kind", "") +
                                    " in " + object.value("apiVersion", ""));
    }
    Json& metadata = metadataOf(object);
    // A namespaced object without a namespace goes to "default". For a cluster-wide kind any
    // namespace is removed, and the key carries an empty one.
    std::string ns = type->namespaced ? metadata.value("namespace", "default") : "";
    if (type->namespaced) {
        metadata["namespace"] = ns;
        if (objects_.count(keyOf("", "namespaces", "", ns)) == 0) {
            throw std::invalid_argument("namespace '" + ns + "' does not exist in the stand-in");
        }
    } else {
        metadata.erase("namespace");
    }
    std::string name = text(metadata, "name");
    if (name.empty()) {
        throw std::invalid_argument("a seeded object needs metadata.name");
    }
    Entry entry;
    entry.group = type->group;
    entry.plural = type->plural;
    if (!metadata.contains("uid")) {
        metadata["uid"] = newUid();
    }
    // The uid, generation and creationTimestamp of the caller are kept when given, but the
    // resourceVersion is always replaced, so that each stored state has its own number.
    metadata["resourceVersion"] = nextResourceVersion();
    if (type->generation && !metadata.contains("generation")) {
        metadata["generation"] = 1;
    }
    if (!metadata.contains("creationTimestamp")) {
        metadata["creationTimestamp"] = now();
    }
    applyDefaults(*type, object, nullptr);
    // A definition seeded with a status keeps it; otherwise the catalogue works one out.
    if (type->plural == "customresourcedefinitions" && !object.contains("status")) {
        object["status"] = ResourceCatalog::customResourceStatus(object);
    }
    entry.object = normalized(object);
    store(keyOf(type->group, type->plural, ns, name), std::move(entry));
}

// The namespace is ignored for cluster-wide kinds, whose keys have none. The result is a copy, so
// it stays valid after the lock is released. There is no sweep here: an object whose termination
// has run out is still found until the next request removes it.
std::optional<Json> ObjectStore::find(const std::string& apiVersion, const std::string& kind,
                                      const std::string& ns, const std::string& name) const {
    std::lock_guard guard(mutex_);
    const ResourceType* type = catalog_.findKind(apiVersion, kind);
    if (type == nullptr) {
        return std::nullopt;
    }
    auto found = objects_.find(keyOf(type->group, type->plural, type->namespaced ? ns : "", name));
    if (found == objects_.end()) {
        return std::nullopt;
    }
    return present(found->second, *type);
}

// The one place where an entry enters the map. A custom resource definition is also registered
// with the catalogue, and the cached discovery documents are dropped because they would not list
// the new kind.
void ObjectStore::store(const std::string& key, Entry entry) {
    if (entry.group == "apiextensions.k8s.io" && entry.plural == "customresourcedefinitions") {
        catalog_.defineCustom(entry.object);
        discoveryCache_.clear();
    }
    // terminating_ has to equal the number of entries with deletedAt set, since sweep() does
    // nothing at zero. Replacing a terminating entry by its updated copy takes one off and adds
    // one, which leaves the count as it was.
    auto found = objects_.find(key);
    if (found != objects_.end() && found->second.deletedAt) {
        --terminating_;
    }
    if (entry.deletedAt) {
        ++terminating_;
    }
    objects_[key] = std::move(entry);
}

// Removes an entry for good, together with what depends on it: a namespace takes the objects
// inside it along, a custom resource definition takes its kinds and their objects. A key that is
// already gone is ignored, which sweep() needs when one removal has taken another listed key with
// it.
void ObjectStore::finalize(const std::string& key) {
    auto found = objects_.find(key);
    if (found == objects_.end()) {
        return;
    }
    // Moved out before the erase, because the group, plural and name are still needed below to
    // find the dependants.
    Entry entry = std::move(found->second);
    objects_.erase(found);
    if (entry.deletedAt) {
        --terminating_;
    }
    std::string name = text(entry.object["metadata"], "name");
    if (entry.group.empty() && entry.plural == "namespaces") {
        for (auto it = objects_.begin(); it != objects_.end();) {
            if (text(it->second.object["metadata"], "namespace") == name) {
                // Dependants that were terminating themselves leave the count too; otherwise it
                // would stay above zero and every request would walk the whole map.
                terminating_ -= it->second.deletedAt ? 1 : 0;
                it = objects_.erase(it);
            } else {
                ++it;
            }
        }
    } else if (entry.group == "apiextensions.k8s.io" &&
               entry.plural == "customresourcedefinitions") {
        // Without this the discovery documents would go on listing kinds that are no longer
        // served.
        discoveryCache_.clear();
        for (const auto& type : catalog_.undefineCustom(name)) {
            // The prefix covers all namespaces of the resource. As keys carry no version, a second
            // type of the same group and plural finds nothing left to remove, which does no harm.
            std::string prefix = type.group + '\x1f' + type.plural + '\x1f';
            for (auto it = objects_.begin(); it != objects_.end();) {
                if (it->first.compare(0, prefix.size(), prefix) == 0) {
                    terminating_ -= it->second.deletedAt ? 1 : 0;
                    it = objects_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
}

// Terminating objects have no timer; they disappear when a request comes in and their conditions
// are met. The count lets the usual case, nothing terminating, skip the walk through the map.
void ObjectStore::sweep() {
    if (terminating_ == 0) {
        return;
    }
    auto moment = std::chrono::steady_clock::now();
    std::vector<std::string> gone;
    for (const auto& [key, entry] : objects_) {
        if (!entry.deletedAt) {
            continue;
        }
        // A namespace set to go when empty leaves as soon as no stored object names it, without
        // waiting for its reads or its duration.
        bool emptied = entry.termination.whenEmpty && entry.group.empty() &&
                       entry.plural == "namespaces" &&
                       !holdsObjects(text(entry.object["metadata"], "name"));
        // Both conditions must hold. With reads = 2 and no duration, two GETs still show the
        // terminating object, and the sweep of the following request removes it, so a third GET
        // gets 404.
        if (emptied || (entry.reads >= entry.termination.reads &&
                        moment - *entry.deletedAt >= entry.termination.duration)) {
            gone.push_back(key);
        }
    }
    // Done after the walk, because finalize() erases entries, possibly more than the one asked
    // for, and would invalidate the iterator of the loop above.
    for (const auto& key : gone) {
        finalize(key);
    }
}

bool ObjectStore::holdsObjects(const std::string& ns) const {
    return std::any_of(objects_.begin(), objects_.end(), [&](const auto& item) {
        return text(item.second.object["metadata"], "namespace") == ns;
    });
}

// Copies the object and labels it with the version that was asked for, so one stored object can be
// read through any served version of its resource. Nothing else is converted.
Json ObjectStore::present(const Entry& entry, const ResourceType& type) const {
    Json object = entry.object;
    object["apiVersion"] = type.groupVersion();
    return object;
}

// The lock covers only the work on the store. Turning the document into text, which for a long
// list is the slow part, happens after it is released; this works because the document is a copy
// that shares nothing with the map.
Answer ObjectStore::handle(const StoreRequest& request) {
    Answer answer;
    {
        std::lock_guard guard(mutex_);
        answer = handleLocked(request);
    }
    if (answer.document) {
        answer.body = answer.document->dump();
        answer.document.reset();
    }
    return answer;
}

Answer ObjectStore::handleLocked(const StoreRequest& request) {
    // Comes first so that the request sees the store as it is now, for example a 404 for an object
    // whose termination has just run out.
    sweep();
    bool handled = false;
    Answer answer = discovery(request.path, handled);
    if (handled) {
        // Only documents that exist answer 405 to other methods; an unknown path keeps its 404
        // whatever the method.
        if (request.method != "GET" && answer.status == 200) {
            return methodNotAllowed();
        }
        return answer;
    }
    Target target;
    if (auto failure = resolve(request.path, target)) {
        return *failure;
    }
    const std::string& method = request.method;
    if (method == "GET") {
        // Reads skip readWriteQuery(), so dryRun and fieldValidation have no effect on them. The
        // null pointer tells scale() that this is a read. A GET of another subresource, such as
        // status, returns the whole object.
        if (target.subresource == "scale") {
            return scale(target, request, nullptr);
        }
        return target.name.empty() ? list(target, request) : get(target, request);
    }
    // Checked before the method is examined, so a bad dryRun or fieldValidation value gives 400
    // even where the method would be refused with 405.
    Validation validation;
    if (auto failure = readWriteQuery(request, validation)) {
        return *failure;
    }
    if (target.subresource == "scale") {
        if (method != "PUT" && method != "PATCH") {
            return methodNotAllowed();
        }
        return scale(target, request, &validation);
    }
    if (method == "POST") {
        if (!target.name.empty()) {
            return methodNotAllowed();
        }
        return create(target, request, validation);
    }
    // PUT, PATCH and DELETE need a name; whole collections cannot be written or deleted in one
    // request.
    if (target.name.empty()) {
        return methodNotAllowed();
    }
    if (method == "PUT") {
        return replace(target, request, validation);
    }
    if (method == "PATCH") {
        return patch(target, request, validation);
    }
    if (method == "DELETE") {
        return remove(target, request);
    }
    return methodNotAllowed();
}

// Serves a discovery document from the cache or builds it and keeps it in serialised form, so that
// handle() has nothing left to dump for it. Plain-text 404 answers carry no document and are not
// cached, which keeps unknown paths from filling the cache.
Answer ObjectStore::discovery(const std::string& path, bool& handled) const {
    if (auto cached = discoveryCache_.find(path); cached != discoveryCache_.end()) {
        handled = true;
        return cached->second;
    }
    Answer answer = describe(path, handled);
    if (handled && answer.document) {
        answer.body = answer.document->dump();
        answer.document.reset();
        discoveryCache_[path] = answer;
    }
    return answer;
}

// Decides by the number of segments: "/api/v1" and "/apis/apps/v1" are discovery, anything longer
// below them names a resource. Leaving handled false promises resolve() at least three segments
// for "api" and four for "apis".
Answer ObjectStore::describe(const std::string& path, bool& handled) const {
    handled = true;
    auto segments = segmentsOf(path);
    if (segments.size() == 1 && segments[0] == "api") {
        return deferred(200, catalog_.apiVersions());
    }
    if (segments.size() == 1 && segments[0] == "apis") {
        return deferred(200, catalog_.apiGroupList());
    }
    if (segments.size() == 2 && segments[0] == "apis") {
        if (auto group = catalog_.apiGroup(segments[1])) {
            return deferred(200, *group);
        }
        return Answer::text(404, kNotFoundText);
    }
    if ((segments.size() == 2 && segments[0] == "api") ||
        (segments.size() == 3 && segments[0] == "apis")) {
        std::string group = segments[0] == "api" ? "" : segments[1];
        if (auto list = catalog_.apiResourceList(group, segments.back())) {
            return deferred(200, *list);
        }
        return Answer::text(404, kNotFoundText);
    }
    if (segments.size() == 1 && segments[0] == "version") {
        return deferred(200, Json{{"major", "1"},
                                  {"minor", "32"},
                                  {"gitVersion", "v1.32.0-kelpforge"},
                                  {"platform", "linux/amd64"}});
    }
    if (segments.empty() || (segments[0] != "api" && segments[0] != "apis")) {
        // /openapi/v2, /openapi/v3 and every other path a real server has but we do not.
        return Answer::text(404, kNotFoundText);
    }
    handled = false;
    return {};
}

// Needs a path that describe() has left unhandled, since it indexes the segments without checking
// their number. For "/apis/apps/v1/namespaces/default/deployments/web/scale" rest is 3, the
// version is "v1", and the target becomes namespace "default", type deployments, name "web" and
// subresource "scale". Returns an answer on failure and nothing on success.
std::optional<Answer> ObjectStore::resolve(const std::string& path, Target& target) const {
    auto segments = segmentsOf(path);
    size_t rest = segments[0] == "api" ? 2 : 3;
    std::string group = segments[0] == "api" ? "" : segments[1];
    std::string version = segments[rest - 1];
    if (!catalog_.servesGroupVersion(group, version)) {
        return Answer::text(404, kNotFoundText);
    }
    std::vector<std::string> parts(segments.begin() + static_cast<long>(rest), segments.end());
    if (parts.size() >= 3 && parts[0] == "namespaces") {
        const ResourceType* type = catalog_.find(group, version, parts[2]);
        // "namespaces/x" counts as a scope only when a namespaced resource follows. In
        // "namespaces/dev/status" the third part is no such resource, so the path means the status
        // of the namespace "dev" itself.
        if (type != nullptr && type->namespaced) {
            target.ns = parts[1];
            parts.erase(parts.begin(), parts.begin() + 2);
        }
    }
    const ResourceType* type = catalog_.find(group, version, parts[0]);
    // Refuses more than type, name and subresource, a cluster-wide type below a namespace, and a
    // named namespaced object without its namespace. A namespaced type without name or namespace
    // passes: that is the collection across all namespaces.
    if (type == nullptr || parts.size() > 3 || (!type->namespaced && !target.ns.empty()) ||
        (type->namespaced && target.ns.empty() && parts.size() > 1)) {
        return resourceNotFound();
    }
    target.type = type;
    target.name = parts.size() > 1 ? parts[1] : "";
    target.subresource = parts.size() > 2 ? parts[2] : "";
    if (!target.subresource.empty() && !type->hasSubresource(target.subresource)) {
        return resourceNotFound();
    }
    return std::nullopt;
}

// Reads the options that all writes share. "Warn" applies when fieldValidation is absent, and
// "All" is the one dryRun value accepted. For a DELETE only the check counts here, because
// remove() reads dryRun itself.
std::optional<Answer> ObjectStore::readWriteQuery(const StoreRequest& request,
                                                  Validation& validation) const {
    auto dryRun = request.query.find("dryRun");
    if (dryRun != request.query.end()) {
        if (dryRun->second != "All") {
            return badRequest("Invalid dry run option: " + inQuotes(dryRun->second) +
                              ": supported values: \"All\"");
        }
        validation.dryRun = true;
    }
    validation.directive = "Warn";
    auto directive = request.query.find("fieldValidation");
    if (directive != request.query.end()) {
        const std::string& value = directive->second;
        if (value != "Strict" && value != "Warn" && value != "Ignore") {
            return badRequest("fieldValidation: Unsupported value: " + inQuotes(value) +
                              ": supported values: \"Ignore\", \"Strict\", \"Warn\"");
        }
        validation.directive = value;
    }
    return std::nullopt;
}

// Looks at the members at the top level and directly under metadata, not deeper. Strict refuses
// the request and names each unknown field; Warn removes them and adds a warning for each; Ignore
// removes them silently. The object is changed in place, so a later check of the same object finds
// nothing unknown.
std::optional<Answer> ObjectStore::checkFields(const ResourceType& type, Json& object,
                                               const Validation& validation,
                                               const std::string& prefix,
                                               std::vector<std::string>& warnings) const {
    // The names are collected first and erased after the loop, as erasing while iterating over the
    // object would invalidate the iteration.
    std::vector<std::string> unknown;
    std::vector<std::string> dropTop;
    std::vector<std::string> dropMetadata;
    // In document order, as a decoder meets them.
    for (const auto& [name, value] : object.items()) {
        if (name == "metadata" && value.is_object()) {
            for (const auto& [member, ignored] : value.items()) {
                if (kMetadataFields.count(member) == 0) {
                    unknown.push_back(inQuotes("metadata." + member));
                    dropMetadata.push_back(member);
                }
            }
        } else if (name != "apiVersion" && name != "kind" && name != "metadata" && !type.anyField &&
                   type.fields.count(name) == 0) {
            unknown.push_back(inQuotes(name));
            dropTop.push_back(name);
        }
    }
    if (unknown.empty()) {
        return std::nullopt;
    }
    if (validation.directive == "Strict") {
        // With "foo" at the top and "bar" under metadata the message ends in: unknown field "foo",
        // unknown field "metadata.bar", in the order the body had them.
        std::string message = prefix + "strict decoding error: ";
        for (size_t i = 0; i < unknown.size(); ++i) {
            message += (i > 0 ? ", " : "") + std::string("unknown field ") + unknown[i];
        }
        return badRequest(message);
    }
    if (validation.directive == "Warn") {
        for (const auto& field : unknown) {
            warnings.push_back("unknown field " + field);
        }
    }
    for (const auto& name : dropTop) {
        object.erase(name);
    }
    for (const auto& name : dropMetadata) {
        object["metadata"].erase(name);
    }
    return std::nullopt;
}

// Called for creations only: the namespace must exist and must not be terminating. Refusing new
// objects there keeps a namespace that is waiting to become empty from being filled again. Updates
// of objects already inside are not affected.
std::optional<Answer> ObjectStore::checkNamespace(const Target& target) const {
    if (!target.type->namespaced) {
        return std::nullopt;
    }
    auto found = objects_.find(keyOf("", "namespaces", "", target.ns));
    if (found == objects_.end()) {
        return namespaceNotFound(target.ns);
    }
    if (found->second.deletedAt) {
        std::string name = text(found->second.object["metadata"], "name");
        return statusAnswer(
            403, "Forbidden",
            target.type->qualified() + " " + inQuotes(target.name) +
                " is forbidden: unable to create new content in namespace " + target.ns +
                " because it is being terminated",
            Json{{"name", target.name},
                 {"kind", target.type->plural},
                 {"causes",
                  Json::array({Json{{"reason", "NamespaceTerminating"},
                                    {"message", "namespace " + target.ns + " is being terminated"},
                                    {"field", "metadata.namespace"}}})}});
    }
    return std::nullopt;
}

Answer ObjectStore::get(const Target& target, const StoreRequest&) {
    auto found =
        objects_.find(keyOf(target.type->group, target.type->plural, target.ns, target.name));
    if (found == objects_.end()) {
        return notFound(*target.type, target.name);
    }
    Answer answer = deferred(200, present(found->second, *target.type));
    // Counts towards the reads after which sweep() may remove the object. Only a GET of the object
    // itself counts, not a list that contains it. The answer was built before, so it does not show
    // this.
    if (found->second.deletedAt) {
        ++found->second.reads;
    }
    return answer;
}

std::vector<Json> ObjectStore::select(const Target& target, const StoreRequest& request) const {
    std::string labelSelector, fieldSelector;
    if (auto it = request.query.find("labelSelector"); it != request.query.end()) {
        labelSelector = it->second;
    }
    if (auto it = request.query.find("fieldSelector"); it != request.query.end()) {
        fieldSelector = it->second;
    }
    // The trailing separator ends the plural, and the namespace when there is one, so neither
    // matches a longer name with the same beginning. Without a namespace the range spans all of
    // them.
    std::string prefix = target.type->group + '\x1f' + target.type->plural + '\x1f';
    if (target.type->namespaced && !target.ns.empty()) {
        prefix += target.ns + '\x1f';
    }
    std::vector<Json> items;
    // The map is ordered, so the matching keys follow each other from lower_bound() on and the
    // loop can stop at the first that differs. Items come out sorted by namespace, then name.
    for (auto it = objects_.lower_bound(prefix);
         it != objects_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        const Json& metadata = it->second.object["metadata"];
        if (!labelSelector.empty() &&
            !matchesLabels(metadata.value("labels", Json()), labelSelector)) {
            continue;
        }
        if (!fieldSelector.empty() && !matchesFields(metadata, fieldSelector)) {
            continue;
        }
        items.push_back(present(it->second, *target.type));
    }
    return items;
}

// The current objects of a collection, or nothing when the path is not one: a discovery document,
// an unknown resource, a single object or a subresource. Takes the lock itself, unlike select().
std::optional<std::vector<Json>> ObjectStore::matching(const StoreRequest& request) {
    std::lock_guard guard(mutex_);
    sweep();
    bool handled = false;
    discovery(request.path, handled);
    Target target;
    // The order of the tests matters: resolve() indexes the path's segments and must not see a
    // path that discovery has handled, such as "/api".
    if (handled || resolve(request.path, target) || !target.name.empty() ||
        !target.subresource.empty()) {
        return std::nullopt;
    }
    return select(target, request);
}

Answer ObjectStore::list(const Target& target, const StoreRequest& request) {
    if (!target.subresource.empty()) {
        return resourceNotFound();
    }
    Json items = Json::array();
    for (auto& item : select(target, request)) {
        if (!target.type->custom) {
            // Items of a built-in list carry neither kind nor apiVersion.
            item.erase("kind");
            item.erase("apiVersion");
        }
        items.push_back(std::move(item));
    }
    Json list = Json::object();
    list["kind"] = target.type->kind + "List";
    list["apiVersion"] = target.type->groupVersion();
    // The revision of the whole store, not the highest among the items, so even an empty list
    // carries a usable version.
    list["metadata"] = Json{{"resourceVersion", std::to_string(revision_)}};
    list["items"] = items;
    return deferred(200, list);
}

namespace {

// Turns both malformed JSON and JSON of another type, such as an array, into a 400, so callers may
// treat the result as an object.
std::optional<Answer> parseObject(const std::string& body, Json& object) {
    try {
        object = Json::parse(body);
    } catch (const std::exception& e) {
        return badRequest(std::string("couldn't get version/kind; json parse error: ") + e.what());
    }
    if (!object.is_object()) {
        return badRequest("couldn't get version/kind; json parse error: json: cannot unmarshal " +
                          std::string(object.type_name()) + " into Go value of type struct");
    }
    return std::nullopt;
}

// kind and apiVersion default to the resource's; others are refused.
std::optional<Answer> checkKind(const ResourceType& type, Json& object) {
    std::string apiVersion = object.value("apiVersion", "");
    std::string kind = object.value("kind", "");
    if (!apiVersion.empty() && apiVersion != type.groupVersion()) {
        return badRequest("the API version in the data (" + apiVersion +
                          ") does not match the expected API version (" + type.groupVersion() +
                          ")");
    }
    if (!kind.empty() && kind != type.kind) {
        return badRequest("the kind in the data (" + kind + ") does not match the expected kind (" +
                          type.kind + ")");
    }
    object["apiVersion"] = type.groupVersion();
    object["kind"] = type.kind;
    return std::nullopt;
}

// For a deployment this gives: Deployment in version "v1" cannot be handled as a Deployment:
// followed by the decoding error. patch() passes an empty prefix instead.
std::string decodePrefix(const ResourceType& type) {
    return type.kind + " in version " + inQuotes(type.version) + " cannot be handled as a " +
           type.kind + ": ";
}

// One Warning header for each text. Quotes and backslashes are escaped because the text stands
// between quotes: unknown field "foo" becomes 299 - "unknown field \"foo\"".
void addWarnings(Answer& answer, const std::vector<std::string>& warnings) {
    for (const auto& warning : warnings) {
        std::string escaped;
        for (char c : warning) {
            if (c == '"' || c == '\\') {
                escaped += '\\';
            }
            escaped += c;
        }
        answer.headers.emplace_back("Warning", "299 - \"" + escaped + "\"");
    }
}

} // namespace

// Builds a new object from the request, or from a body that replace() has already parsed when a
// PUT may create. The checks run before any number is drawn from the revision, and the answer is
// made before the entry moves into the store. A dry run goes through the same checks and defaults
// but stores nothing.
Answer ObjectStore::create(const Target& target, const StoreRequest& request,
                           const Validation& validation, std::optional<Json> body) {
    const ResourceType& type = *target.type;
    if (!target.subresource.empty()) {
        return methodNotAllowed();
    }
    Json object;
    if (body) {
        object = std::move(*body);
    } else if (auto failure = parseObject(request.body, object)) {
        return *failure;
    }
    if (auto failure = checkKind(type, object)) {
        return *failure;
    }
    if (auto failure = checkTypes(type, object)) {
        return *failure;
    }
    std::vector<std::string> warnings;
    if (auto failure = checkFields(type, object, validation, decodePrefix(type), warnings)) {
        return *failure;
    }
    Json& metadata = metadataOf(object);
    std::string name = text(metadata, "name");
    if (name.empty() && !text(metadata, "generateName").empty()) {
        const char* alphabet = "bcdfghjklmnpqrstvwxz2456789";
        // The alphabet has 27 characters, hence 0 to 26. "web-" may become "web-x7k2p". The name
        // is not tried again when it is taken: the request then ends in 409 like any other
        // duplicate.
        std::uniform_int_distribution<int> pick(0, 26);
        name = text(metadata, "generateName");
        for (int i = 0; i < 5; ++i) {
            name += alphabet[pick(random_)];
        }
        metadata["name"] = name;
    }
    if (name.empty()) {
        return invalid(type, "", "metadata.name", "FieldValueRequired",
                       "Required value: name or generateName is required");
    }
    // A POST names a collection, so the target has no name yet; the copy carries the final one
    // into the messages of checkNamespace().
    Target named = target;
    named.name = name;
    if (type.namespaced) {
        std::string given = text(metadata, "namespace");
        if (!given.empty() && given != target.ns) {
            return badRequest("the namespace of the provided object does not match the "
                              "namespace sent on the request");
        }
        metadata["namespace"] = target.ns;
    } else {
        metadata.erase("namespace");
    }
    if (auto failure = checkNamespace(named)) {
        return *failure;
    }
    if (!text(metadata, "resourceVersion").empty()) {
        const char* why = "resourceVersion should not be set on objects to be created";
        return statusAnswer(500, "InternalError", std::string("Internal error occurred: ") + why,
                            Json{{"causes", Json::array({Json{{"message", why}}})}});
    }
    std::string key = keyOf(type.group, type.plural, target.ns, name);
    // A terminating object still occupies its name. The message says so, which lets a client tell
    // "wait for the deletion" from a plain duplicate.
    if (auto existing = objects_.find(key); existing != objects_.end()) {
        std::string message = type.qualified() + " " + inQuotes(name) + " already exists";
        if (existing->second.deletedAt) {
            message = "object is being deleted: " + message;
        }
        return statusAnswer(409, "AlreadyExists", message, details(type, name));
    }
    if (type.plural == "customresourcedefinitions") {
        const Json& spec = object.value("spec", Json::object());
        // For the plural "widgets" and the group "example.com" the definition has to be named
        // "widgets.example.com".
        std::string expected =
            text(spec.value("names", Json::object()), "plural") + "." + text(spec, "group");
        if (name != expected) {
            return invalid(type, name, "metadata.name", "FieldValueInvalid",
                           "Invalid value: " + inQuotes(name) +
                               ": must be spec.names.plural+\".\"+spec.group");
        }
    }
    // These members belong to the server: whatever the client sent for them is overwritten or
    // removed, and a new object starts at generation 1 if its type has generations.
    metadata["uid"] = newUid();
    metadata["creationTimestamp"] = now();
    metadata.erase("deletionTimestamp");
    metadata.erase("deletionGracePeriodSeconds");
    if (type.generation) {
        metadata["generation"] = 1;
    } else {
        metadata.erase("generation");
    }
    // With a status subresource the status cannot be set by the creating request. A custom object
    // ends up without one, a built-in one starts with an empty object that defaults or the blocks
    // below may fill.
    if (type.statusSubresource) {
        if (type.custom) {
            object.erase("status");
        } else {
            object["status"] = Json::object();
        }
    }
    // Runs before defaults and validation, so both see the object in the form in which it will be
    // stored, with data filled and stringData gone.
    mergeStringData(type, object);
    applyDefaults(type, object, nullptr);
    if (auto errors = validate(type, object, nullptr); !errors.empty()) {
        return invalidAnswer(type, name, errors);
    }
    // Set after validation, since the status is worked out from a spec that has by then been
    // defaulted and accepted.
    if (type.plural == "customresourcedefinitions") {
        object["status"] = ResourceCatalog::customResourceStatus(object);
    }
    if (type.plural == "deployments" && type.group == "apps") {
        object["status"] = ResourceCatalog::deploymentStatus(object);
    }
    // A dry run must not use up a revision, so its answer carries no resourceVersion.
    if (!validation.dryRun) {
        // Members added above may have moved metadata: look it up again.
        object["metadata"]["resourceVersion"] = nextResourceVersion();
    }
    Entry entry;
    entry.group = type.group;
    entry.plural = type.plural;
    entry.object = normalized(object);
    Answer answer = deferred(201, present(entry, type));
    addWarnings(answer, warnings);
    if (!validation.dryRun) {
        store(key, std::move(entry));
    }
    return answer;
}

// Checks the body against the URL and leaves comparing and storing to update(). If the object does
// not exist, types that allow it are created by the PUT, except on a subresource.
Answer ObjectStore::replace(const Target& target, const StoreRequest& request,
                            const Validation& validation) {
    const ResourceType& type = *target.type;
    Json object;
    if (auto failure = parseObject(request.body, object)) {
        return *failure;
    }
    if (auto failure = checkKind(type, object)) {
        return *failure;
    }
    if (auto failure = checkTypes(type, object)) {
        return *failure;
    }
    std::vector<std::string> warnings;
    if (auto failure = checkFields(type, object, validation, decodePrefix(type), warnings)) {
        return *failure;
    }
    Json& metadata = metadataOf(object);
    std::string name = text(metadata, "name");
    if (name != target.name) {
        return badRequest("the name of the object (" + name +
                          ") does not match the name on the URL (" + target.name + ")");
    }
    if (type.namespaced) {
        std::string given = text(metadata, "namespace");
        if (!given.empty() && given != target.ns) {
            return badRequest("the namespace of the provided object does not match the "
                              "namespace sent on the request");
        }
    }
    auto found = objects_.find(keyOf(type.group, type.plural, target.ns, target.name));
    if (found == objects_.end()) {
        if (type.createOnUpdate && target.subresource.empty()) {
            // A resourceVersion says that the client expects an existing object, so creating one
            // would be wrong; without this test create() would answer 500 for it.
            if (!text(metadata, "resourceVersion").empty()) {
                return notFound(type, target.name);
            }
            // The unknown fields are already removed from the object, so the checks in create()
            // find none and its answer lacks the warnings. They are added here instead.
            Answer answer = create(target, request, validation, object);
            addWarnings(answer, warnings);
            return answer;
        }
        return notFound(type, target.name);
    }
    return update(target, found->second, std::move(object), validation, std::move(warnings));
}

// Applies one of three patch formats to a copy of the object as the client sees it, then sends the
// complete result through update() like a PUT. The format is checked before the object's
// existence, so an unsupported one gives 415 even for a name that is not there.
Answer ObjectStore::patch(const Target& target, const StoreRequest& request,
                          const Validation& validation) {
    const ResourceType& type = *target.type;
    auto found = objects_.find(keyOf(type.group, type.plural, target.ns, target.name));
    std::string media = mediaType(request.contentType);
    bool strategic = media == "application/strategic-merge-patch+json";
    bool merge = media == "application/merge-patch+json";
    bool json = media == "application/json-patch+json";
    // Strategic merge is refused for custom resources and offered only in the accepted list of
    // built-in ones.
    if (!(json || merge || (strategic && !type.custom))) {
        std::string accepted = "application/json-patch+json, application/merge-patch+json, "
                               "application/apply-patch+yaml";
        if (!type.custom) {
            accepted += ", application/strategic-merge-patch+json";
        }
        return statusAnswer(415, "UnsupportedMediaType",
                            "the body of the request was in an unknown format - accepted media "
                            "types include: " +
                                accepted);
    }
    if (found == objects_.end()) {
        return notFound(type, target.name);
    }
    Json patchBody;
    try {
        patchBody = Json::parse(request.body);
    } catch (const std::exception& e) {
        return badRequest(std::string("error decoding patch: ") + e.what());
    }
    // The copy carries the apiVersion of the URL, so a JSON patch that tests apiVersion sees what
    // a GET on the same path returns. The stored object stays untouched if the patch fails
    // halfway.
    Json current = present(found->second, type);
    Json patched;
    try {
        if (json) {
            if (!patchBody.is_array()) {
                return badRequest("json: cannot unmarshal " + std::string(patchBody.type_name()) +
                                  " into Go value of type jsonpatch.Patch");
            }
            patched = current.patch(patchBody);
        } else if (!patchBody.is_object()) {
            return badRequest("error decoding patch: json: cannot unmarshal " +
                              std::string(patchBody.type_name()) +
                              " into Go value of type map[string]interface {}");
        } else if (merge) {
            patched = current;
            patched.merge_patch(patchBody);
        } else {
            patched = strategicMerge(current, patchBody);
        }
    } catch (const std::exception& e) {
        // The patch was well formed but could not be applied, for example because a "test"
        // operation failed or a path does not exist. That is a 422, while an unreadable patch is a
        // 400.
        return statusAnswer(422, "Invalid", e.what());
    }
    if (!patched.is_object()) {
        return badRequest("couldn't get version/kind; json parse error: the patched object is "
                          "not an object");
    }
    if (auto failure = checkTypes(type, patched)) {
        return *failure;
    }
    std::vector<std::string> warnings;
    if (auto failure = checkFields(type, patched, validation, "", warnings)) {
        return *failure;
    }
    // A patch carrying metadata.resourceVersion is a precondition.
    std::string stored = text(current["metadata"], "resourceVersion");
    Json& metadata = metadataOf(patched);
    if (metadata.contains("resourceVersion") && text(metadata, "resourceVersion") != stored) {
        return conflict(type, target.name, kModified);
    }
    // Filling in the stored version makes a patch without a version of its own pass the comparison
    // in update(), also for types that demand one on a PUT. Name, kind and apiVersion are reset as
    // well, so a patch cannot rename or retype the object.
    metadata["resourceVersion"] = stored;
    metadata["name"] = target.name;
    patched["kind"] = type.kind;
    patched["apiVersion"] = type.groupVersion();
    return update(target, found->second, std::move(patched), validation, std::move(warnings));
}

// The common end of PUT, PATCH and scale: compares versions, merges what the client may change
// with what the server owns, and stores the result if it differs. The entry is a reference into
// the map, so everything needed from it is read before store() replaces it.
Answer ObjectStore::update(const Target& target, Entry& entry, Json incoming,
                           const Validation& validation, std::vector<std::string> warnings) {
    const ResourceType& type = *target.type;
    const Json& old = entry.object;
    const Json& oldMetadata = old["metadata"];
    Json& metadata = metadataOf(incoming);
    std::string given = text(metadata, "resourceVersion");
    std::string stored = text(oldMetadata, "resourceVersion");
    // Some types insist on a version, others accept a write without one and overwrite whatever is
    // stored. A version that is given must match in both cases, or the client would undo a change
    // it has not seen.
    if (given.empty() && !type.unconditionalUpdate) {
        return invalid(type, target.name, "metadata.resourceVersion", "FieldValueInvalid",
                       "Invalid value: 0x0: must be specified for an update");
    }
    if (!given.empty() && given != stored) {
        return conflict(type, target.name, kModified);
    }
    Json next;
    if (target.subresource == "status") {
        // A status write starts from the stored object and takes over the status alone; other
        // changes in the body are dropped without an error. Leaving status out of the body removes
        // it.
        next = old;
        if (incoming.contains("status")) {
            next["status"] = incoming["status"];
        } else {
            next.erase("status");
        }
    } else {
        next = incoming;
        Json& nextMetadata = metadataOf(next);
        // Put back from the stored object, and removed if it has none, so a client can neither
        // change a uid nor cancel a deletion by leaving out deletionTimestamp.
        for (const char* system : {"uid", "creationTimestamp", "deletionTimestamp",
                                   "deletionGracePeriodSeconds", "generation"}) {
            if (oldMetadata.contains(system)) {
                nextMetadata[system] = oldMetadata[system];
            } else {
                nextMetadata.erase(system);
            }
        }
        if (type.namespaced) {
            nextMetadata["namespace"] = target.ns;
        } else {
            nextMetadata.erase("namespace");
        }
        // The counterpart of the status branch: a write to the object itself leaves the status as
        // stored, whatever the body says.
        if (type.statusSubresource) {
            if (old.contains("status")) {
                next["status"] = old["status"];
            } else {
                next.erase("status");
            }
        }
        mergeStringData(type, next);
        // Passing the old object lets the defaults reuse assigned values, such as a Service's
        // clusterIP, instead of choosing new ones.
        applyDefaults(type, next, &old);
        if (auto errors = validate(type, next, &old); !errors.empty()) {
            return invalidAnswer(type, target.name, errors);
        }
    }
    Json& nextMetadata = metadataOf(next);
    // The version is set to the stored one so that a body without it, or any other difference in
    // the number alone, does not count as a change in the comparison below.
    nextMetadata["resourceVersion"] = stored;
    next = normalized(next);
    if (next == old) {
        // A write that changes nothing is not stored and keeps the resource version.
        Answer answer = deferred(200, present(entry, type));
        addWarnings(answer, warnings);
        return answer;
    }
    // Labels, annotations and status do not move the generation. A change of spec on an object at
    // generation 3 stores 4; an object without a generation counts as 0 and gets 1.
    if (type.generation && specOf(next) != specOf(old)) {
        next["metadata"]["generation"] = oldMetadata.value("generation", 0) + 1;
        if (type.plural == "deployments" && type.group == "apps" && target.subresource.empty()) {
            // The controller rolls the change out at once.
            next["status"] = ResourceCatalog::deploymentStatus(next);
        }
    }
    if (!validation.dryRun) {
        next["metadata"]["resourceVersion"] = nextResourceVersion();
    }
    // Copying the entry keeps deletedAt, the reads so far and the termination setting, so writing
    // to a terminating object neither revives it nor restarts its wait.
    Entry updated = entry;
    updated.object = next;
    Answer answer = deferred(200, present(updated, type));
    addWarnings(answer, warnings);
    if (!validation.dryRun) {
        store(keyOf(type.group, type.plural, target.ns, target.name), std::move(updated));
    }
    return answer;
}

// Reads or writes the replica count of a workload through its Scale view. A null validation means
// a read. A write takes only spec.replicas and the resourceVersion from the client's Scale and
// turns them into an update of the parent object.
Answer ObjectStore::scale(const Target& target, const StoreRequest& request,
                          const Validation* validation) {
    const ResourceType& type = *target.type;
    auto found = objects_.find(keyOf(type.group, type.plural, target.ns, target.name));
    if (found == objects_.end()) {
        return notFound(type, target.name);
    }
    Json current = present(found->second, type);
    Json wanted = scaleOf(current);
    if (validation == nullptr) {
        return deferred(200, wanted);
    }
    try {
        Json body = Json::parse(request.body);
        std::string media = mediaType(request.contentType);
        if (request.method == "PUT") {
            // A PUT replaces the current Scale completely, so a body without spec.replicas is
            // refused below. A patch starts from the current Scale and keeps the count unless it
            // names another.
            wanted = body;
        } else if (media == "application/json-patch+json") {
            wanted = wanted.patch(body);
        } else if (media == "application/merge-patch+json" ||
                   media == "application/strategic-merge-patch+json") {
            wanted.merge_patch(body);
        } else {
            return statusAnswer(415, "UnsupportedMediaType",
                                "the body of the request was in an unknown format - accepted "
                                "media types include: application/json-patch+json, "
                                "application/merge-patch+json, application/apply-patch+yaml, "
                                "application/strategic-merge-patch+json");
        }
    } catch (const std::exception& e) {
        return badRequest(std::string("error decoding patch: ") + e.what());
    }
    const Json replicas =
        wanted.is_object() && wanted.contains("spec") && wanted["spec"].is_object()
            ? wanted["spec"].value("replicas", Json())
            : Json();
    // Absent, fractional, textual and negative counts all end in the same 422; 0 is accepted.
    if (!replicas.is_number_integer() || replicas.get<long long>() < 0) {
        return statusAnswer(
            422, "Invalid",
            "Scale.autoscaling \"" + target.name + "\" is invalid: spec.replicas: Invalid value: " +
                replicas.dump() + ": must be greater than or equal to 0",
            Json{{"name", target.name},
                 {"group", "autoscaling"},
                 {"kind", "Scale"},
                 {"causes", Json::array({Json{{"reason", "FieldValueInvalid"},
                                              {"message", "Invalid value: " + replicas.dump() +
                                                              ": must be greater than or equal "
                                                              "to 0"},
                                              {"field", "spec.replicas"}}})}});
    }
    std::string given =
        wanted.contains("metadata") ? text(wanted["metadata"], "resourceVersion") : std::string();
    if (!given.empty() && given != text(current["metadata"], "resourceVersion")) {
        return conflict(type, target.name, kModified);
    }
    // Based on the current object, including its resourceVersion, so the comparison in update()
    // succeeds and the count is the only difference.
    Json next = current;
    next["spec"]["replicas"] = replicas;
    Target parent = target;
    // With the subresource cleared, update() treats this as a write to the object itself. A
    // deployment scaled from 1 to 3 thus gets a new generation and a recomputed status, and a
    // write of the same count changes nothing.
    parent.subresource.clear();
    Answer answer = update(parent, found->second, std::move(next), *validation, {});
    // The client asked for a Scale, so the updated parent is turned into one. Errors pass through
    // unchanged.
    if (answer.status == 200 && answer.document) {
        answer.document = scaleOf(*answer.document);
    }
    return answer;
}

// Deletes at once or marks the object as terminating, depending on the termination set for its
// plural. The marked object stays readable until sweep() removes it. Preconditions are checked
// before anything changes.
Answer ObjectStore::remove(const Target& target, const StoreRequest& request) {
    const ResourceType& type = *target.type;
    if (!target.subresource.empty()) {
        return methodNotAllowed();
    }
    std::string key = keyOf(type.group, type.plural, target.ns, target.name);
    auto found = objects_.find(key);
    if (found == objects_.end()) {
        return notFound(type, target.name);
    }
    // As a real API server, the options come from the body when there is one; the query's
    // options count only for a deletion without a body.
    Json options = Json::object();
    // A body of nothing but white space counts as no body, so the query's options still apply.
    if (request.body.find_first_not_of(" \t\r\n") != std::string::npos) {
        try {
            options = Json::parse(request.body);
        } catch (const std::exception& e) {
            return badRequest(std::string("couldn't get version/kind; json parse error: ") +
                              e.what());
        }
        if (!options.is_object()) {
            return badRequest("couldn't get version/kind; json parse error: DeleteOptions is "
                              "not an object");
        }
    } else {
        if (auto it = request.query.find("gracePeriodSeconds"); it != request.query.end()) {
            try {
                options["gracePeriodSeconds"] = std::stoll(it->second);
            } catch (const std::exception&) {
                return badRequest("invalid gracePeriodSeconds " + inQuotes(it->second));
            }
        }
        if (auto it = request.query.find("propagationPolicy"); it != request.query.end()) {
            options["propagationPolicy"] = it->second;
        }
        if (auto it = request.query.find("dryRun"); it != request.query.end()) {
            // Put into an array because that is the form the body uses, which allows one test
            // below for both sources.
            options["dryRun"] = Json::array({it->second});
        }
    }
    Entry& entry = found->second;
    Json& metadata = entry.object["metadata"];
    if (options.contains("preconditions") && options["preconditions"].is_object()) {
        const Json& preconditions = options["preconditions"];
        std::string uid = text(preconditions, "uid");
        std::string version = text(preconditions, "resourceVersion");
        if (!uid.empty() && uid != text(metadata, "uid")) {
            return conflict(type, target.name,
                            "Precondition failed: UID in precondition: " + uid +
                                ", UID in object meta: " + text(metadata, "uid"));
        }
        if (!version.empty() && version != text(metadata, "resourceVersion")) {
            return conflict(
                type, target.name,
                "Precondition failed: ResourceVersion in precondition: " + version +
                    ", ResourceVersion in object meta: " + text(metadata, "resourceVersion"));
        }
    }
    bool dryRun =
        options.contains("dryRun") && options["dryRun"].is_array() && !options["dryRun"].empty();
    // Deleting a terminating object again succeeds and returns it as it is. The deadline, the
    // reads and the resourceVersion are not reset, so repeated deletions cannot keep an object
    // alive.
    if (entry.deletedAt) {
        return deferred(200, present(entry, type));
    }
    long long grace = 0;
    if (options.contains("gracePeriodSeconds") &&
        options["gracePeriodSeconds"].is_number_integer()) {
        grace = options["gracePeriodSeconds"].get<long long>();
    }
    std::string policy = text(options, "propagationPolicy");
    if (!policy.empty() && policy != "Orphan" && policy != "Foreground" && policy != "Background") {
        return invalid(type, target.name, "propagationPolicy", "FieldValueNotSupported",
                       "Unsupported value: " + inQuotes(policy) +
                           ": supported values: \"Foreground\", \"Background\", \"Orphan\"");
    }
    Termination termination = terminationFor(type.plural);
    // Worked on as a copy, so a dry run or an immediate deletion can describe the result without
    // altering the stored entry.
    Json terminating = entry.object;
    terminating["metadata"]["deletionTimestamp"] = now();
    terminating["metadata"]["deletionGracePeriodSeconds"] = grace;
    if (type.plural == "namespaces" && type.group.empty()) {
        terminating["status"] = Json{{"phase", "Terminating"}};
    }
    Json& terminatingMetadata = terminating["metadata"];
    if (termination.immediate()) {
        // The answer is built before finalize(), which destroys the entry that metadata refers to.
        // A deleted namespace is returned as an object in phase Terminating, other resources as a
        // Status that names them by plural and uid.
        Json deleted = type.plural == "namespaces" && type.group.empty()
                           ? present(Entry{terminating, type.group, type.plural, {}, 0, {}}, type)
                           : statusObject(200, "", "",
                                          Json{{"name", target.name},
                                               {"group", type.group},
                                               {"kind", type.plural},
                                               {"uid", text(metadata, "uid")}});
        if (deleted.contains("details") && type.group.empty()) {
            deleted["details"].erase("group");
        }
        if (!dryRun) {
            finalize(key);
        }
        return deferred(200, deleted);
    }
    if (policy == "Foreground") {
        Json finalizers = terminatingMetadata.value("finalizers", Json::array());
        // Added only if the object does not list it yet, so the finalizer appears once.
        if (std::find(finalizers.begin(), finalizers.end(), Json("foregroundDeletion")) ==
            finalizers.end()) {
            finalizers.push_back("foregroundDeletion");
        }
        terminatingMetadata["finalizers"] = finalizers;
    }
    if (dryRun) {
        return deferred(200, present(Entry{terminating, type.group, type.plural, {}, 0, {}}, type));
    }
    // Entering termination is a change like any other and gets a new resourceVersion. The entry is
    // altered in place instead of through store(), so terminating_ has to be raised here by hand.
    terminatingMetadata["resourceVersion"] = nextResourceVersion();
    entry.object = normalized(terminating);
    ++terminating_;
    entry.deletedAt = std::chrono::steady_clock::now();
    entry.reads = 0;
    // Stored with the entry, so changing the settings later does not affect a deletion that has
    // already begun.
    entry.termination = termination;
    return deferred(200, present(entry, type));
}

// Adds the values a server fills in for built-in kinds, only where the object leaves them out,
// apart from the name label and the spec of a Namespace, which are set every time. previous is the
// stored object on an update and null on a creation or a seed. Custom resources are left alone.
void ObjectStore::applyDefaults(const ResourceType& type, Json& object, const Json* previous) {
    if (type.custom) {
        return;
    }
    const std::string& kind = type.kind;
    Json& metadata = metadataOf(object);
    if (kind == "Namespace") {
        std::string name = text(metadata, "name");
        if (!metadata.contains("labels") || !metadata["labels"].is_object()) {
            metadata["labels"] = Json::object();
        }
        metadata["labels"]["kubernetes.io/metadata.name"] = name;
        object["spec"] = Json{{"finalizers", Json::array({"kubernetes"})}};
        // On an update the phase must not return to Active, since the namespace may be
        // terminating; update() has already carried the stored status over.
        if (previous == nullptr) {
            object["status"] = Json{{"phase", "Active"}};
        }
        return;
    }
    if (!object.contains("spec") || !object["spec"].is_object()) {
        // Secrets are handled here because they have no spec, and the return below ends the work
        // for every object without one.
        if (kind == "Secret" && !object.contains("type")) {
            object["type"] = "Opaque";
        }
        return;
    }
    Json& spec = object["spec"];
    if (kind == "Pod") {
        defaultPodSpec(spec);
    } else if (kind == "Deployment" || kind == "StatefulSet" || kind == "DaemonSet" ||
               kind == "ReplicaSet" || kind == "Job") {
        if (spec.contains("template") && spec["template"].is_object() &&
            spec["template"].contains("spec")) {
            defaultPodSpec(spec["template"]["spec"]);
        }
        // A DaemonSet and a Job have no replica count of this kind, so none is added for them.
        if (kind != "DaemonSet" && kind != "Job" && !spec.contains("replicas")) {
            spec["replicas"] = 1;
        }
        if (kind == "Deployment") {
            if (!spec.contains("strategy")) {
                spec["strategy"] =
                    Json{{"type", "RollingUpdate"},
                         {"rollingUpdate", Json{{"maxUnavailable", "25%"}, {"maxSurge", "25%"}}}};
            }
            if (!spec.contains("revisionHistoryLimit")) {
                spec["revisionHistoryLimit"] = 10;
            }
            if (!spec.contains("progressDeadlineSeconds")) {
                spec["progressDeadlineSeconds"] = 600;
            }
        }
        if (kind == "StatefulSet") {
            const std::pair<const char*, Json> defaults[] = {
                {"podManagementPolicy", "OrderedReady"},
                {"updateStrategy",
                 Json{{"type", "RollingUpdate"}, {"rollingUpdate", Json{{"partition", 0}}}}},
                {"revisionHistoryLimit", 10},
                {"persistentVolumeClaimRetentionPolicy",
                 Json{{"whenDeleted", "Retain"}, {"whenScaled", "Retain"}}}};
            for (const auto& [name, value] : defaults) {
                if (!spec.contains(name)) {
                    spec[name] = value;
                }
            }
        }
        if (kind == "DaemonSet") {
            if (!spec.contains("updateStrategy")) {
                spec["updateStrategy"] =
                    Json{{"type", "RollingUpdate"},
                         {"rollingUpdate", Json{{"maxUnavailable", 1}, {"maxSurge", 0}}}};
            }
            if (!spec.contains("revisionHistoryLimit")) {
                spec["revisionHistoryLimit"] = 10;
            }
        }
    } else if (kind == "Service") {
        if (!spec.contains("type")) {
            spec["type"] = "ClusterIP";
        }
        if (!spec.contains("clusterIP")) {
            const Json* old =
                previous != nullptr && previous->contains("spec") ? &(*previous)["spec"] : nullptr;
            // A PUT that leaves out clusterIP keeps the address assigned at creation. Without this
            // each such update would move the service to a new address and count as a change of
            // spec.
            if (old != nullptr && old->contains("clusterIP")) {
                spec["clusterIP"] = (*old)["clusterIP"];
            } else {
                std::uint32_t n = nextClusterIp_++;
                spec["clusterIP"] =
                    "10.96." + std::to_string((n >> 8) & 0xff) + "." + std::to_string(n & 0xff);
            }
        }
        // Must follow the clusterIP block, because it copies the address that was just chosen or
        // kept.
        if (!spec.contains("clusterIPs")) {
            spec["clusterIPs"] = Json::array({spec["clusterIP"]});
        }
        if (!spec.contains("sessionAffinity")) {
            spec["sessionAffinity"] = "None";
        }
        const std::pair<const char*, Json> serviceDefaults[] = {
            {"internalTrafficPolicy", "Cluster"},
            {"ipFamilies", Json::array({"IPv4"})},
            {"ipFamilyPolicy", "SingleStack"}};
        for (const auto& [name, value] : serviceDefaults) {
            // Tests the type after its own default has been set above, so a Service without a type
            // counts as ClusterIP and gets these members, while an ExternalName does not.
            if (!spec.contains(name) && text(spec, "type") != "ExternalName") {
                spec[name] = value;
            }
        }
        if (spec.contains("ports") && spec["ports"].is_array()) {
            for (auto& port : spec["ports"]) {
                if (!port.is_object()) {
                    continue;
                }
                if (!port.contains("protocol")) {
                    port["protocol"] = "TCP";
                }
                // A port of 80 without a targetPort sends traffic to 80. An entry with neither is
                // left without both.
                if (!port.contains("targetPort") && port.contains("port")) {
                    port["targetPort"] = port["port"];
                }
            }
        }
    }
}

} // namespace kelpforge::testsupport::apiserver
