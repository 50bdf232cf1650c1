/*
 * Checks Kubernetes objects held as JSON and words the refusals in the style of a Go API server.
 * Two passes work side by side: checkTypes stops at the first value of the wrong JSON type and
 * yields a 400, while validate gathers rule violations as a list, which invalidAnswer turns into
 * one 422. validate passes over many values of the wrong type, so those are reported only if
 * checkTypes has looked at the object first. The exported name checks return problem texts without
 * a field path; the helpers here attach the path and the offending value. Nothing is kept between
 * calls.
 */
#include "Validation.hpp"

#include <algorithm>
#include <cctype>
#include <map>

namespace kelpforge::testsupport::apiserver {
namespace {

// These texts quote a regex, but no regex is run: isLabel, isSubdomain and isQualifiedNamePart
// test the same shapes by hand. A change to one of those functions has to be matched in the text,
// and the other way round.
const char kSubdomainText[] =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or "
    "'.', and must start and end with an alphanumeric character (e.g. 'example.com', regex used "
    "for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
const char kLabelText[] =
    "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and "
    "must start and end with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used "
    "for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')";
const char kDns1035Text[] =
    "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an "
    "alphabetic character, and end with an alphanumeric character (e.g. 'my-name',  or "
    "'abc-123', regex used for validation is '[a-z]([-a-z0-9]*[a-z0-9])?')";
// Starts with "must" because qualifiedName puts its own subject in front, either "name part " or
// "a qualified name ".
const char kQualifiedText[] =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an "
    "alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for "
    "validation is '([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
const char kLabelValueText[] =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or "
    "'.', and must start and end with an alphanumeric character (e.g. 'MyValue',  or "
    "'my_value',  or '12345', regex used for validation is "
    "'(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')";

// 262144 bytes, counted over all annotations of one object together; exactly that many still
// passes.
constexpr size_t kTotalAnnotationBytes = 256 * 1024;

bool lowerAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The cast matters: std::isalnum is undefined for negative values, which a plain char can hold for
// bytes above 127.
bool alnum(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

std::string maxLength(size_t limit) {
    return "must be no more than " + std::to_string(limit) + " characters";
}

// Tests the shape only; the length limit belongs to the callers. The empty test comes first
// because front() and back() need at least one character. "a--b" passes, "-a" and "A" do not.
bool isLabel(const std::string& value) {
    if (value.empty() || !lowerAlnum(value.front()) || !lowerAlnum(value.back())) {
        return false;
    }
    return std::all_of(value.begin(), value.end(),
                       [](char c) { return lowerAlnum(c) || c == '-'; });
}

// Splits at the dots and requires each piece to be a label, so an empty piece fails: "a..b", "a."
// and "" are all refused.
bool isSubdomain(const std::string& value) {
    size_t start = 0;
    while (true) {
        size_t dot = value.find('.', start);
        // On the last piece dot is npos, and npos - start is still larger than what remains, so
        // substr takes the rest of the string.
        if (!isLabel(value.substr(start, dot - start))) {
            return false;
        }
        if (dot == std::string::npos) {
            return true;
        }
        start = dot + 1;
    }
}

// Looser than isSubdomain: upper case and '_' are allowed, and neighbouring dots such as "a..b"
// pass because only the first and last characters are held to alphanumeric.
bool isQualifiedNamePart(const std::string& value) {
    if (value.empty() || !alnum(value.front()) || !alnum(value.back())) {
        return false;
    }
    return std::all_of(value.begin(), value.end(),
                       [](char c) { return alnum(c) || c == '-' || c == '_' || c == '.'; });
}

// Puts a backslash before each quote and backslash, so a"b is shown as "a\"b" with the outer
// quotes included.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// `shown` goes into the message as it stands, so callers pass strings through quoted() first,
// while numbers and Go-style maps go in bare.
FieldError invalidValue(const std::string& field, const std::string& shown,
                        const std::string& why) {
    return {"FieldValueInvalid", field, "Invalid value: " + shown + ": " + why};
}

FieldError required(const std::string& field) {
    return {"FieldValueRequired", field, "Required value"};
}

// Go's %#v of a map[string]string: keys sorted.
std::string goMap(const Json& labels) {
    // The std::map fixes the key order, so the message does not depend on how the JSON object
    // orders its members. {"b":"2","a":"1"} becomes map[string]string{"a":"1", "b":"2"}.
    std::map<std::string, std::string> sorted;
    if (labels.is_object()) {
        for (const auto& [key, value] : labels.items()) {
            sorted[key] = value.is_string() ? value.get<std::string>() : value.dump();
        }
    }
    std::string out = "map[string]string{";
    bool first = true;
    for (const auto& [key, value] : sorted) {
        out += (first ? "" : ", ") + quoted(key) + ":" + quoted(value);
        first = false;
    }
    return out + "}";
}

// Accepts a null or non-object selector too, which is shown with a nil map; checkUpdate relies on
// that when the selector was removed.
std::string goSelector(const Json& selector) {
    std::string labels = selector.is_object() && selector.contains("matchLabels")
                             ? goMap(selector["matchLabels"])
                             : "map[string]string(nil)";
    return "v1.LabelSelector{MatchLabels:" + labels +
           ", MatchExpressions:[]v1.LabelSelectorRequirement(nil)}";
}

// Null means either that the member is absent or that `object` is not an object at all. A member
// holding JSON null still yields a pointer, so callers that treat null as absent test for it
// themselves. The pointer refers into `object` and must not outlive it.
const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// Follows the path one member at a time and gives null at the first step that is missing or not an
// object, so callers need not check the levels between. The result points into `object`, as with
// member().
const Json* at(const Json& object, std::initializer_list<const char*> path) {
    const Json* current = &object;
    for (const char* name : path) {
        current = member(*current, name);
        if (current == nullptr) {
            return nullptr;
        }
    }
    return current;
}

// Errors name the whole map as the field and show the offending key or value in the message. A
// missing map, a non-object or a non-string value adds no error here; for metadata.labels,
// typeProblem is what refuses the wrong types.
void checkLabels(const Json* labels, const std::string& field, std::vector<FieldError>& errors) {
    if (labels == nullptr || !labels->is_object()) {
        return;
    }
    for (const auto& [key, value] : labels->items()) {
        for (const auto& why : qualifiedName(key)) {
            errors.push_back(invalidValue(field, quoted(key), why));
        }
        if (value.is_string()) {
            for (const auto& why : labelValue(value.get<std::string>())) {
                errors.push_back(invalidValue(field, quoted(value.get<std::string>()), why));
            }
        }
    }
}

void checkAnnotations(const Json* annotations, std::vector<FieldError>& errors) {
    if (annotations == nullptr || !annotations->is_object()) {
        return;
    }
    size_t total = 0;
    for (const auto& [key, value] : annotations->items()) {
        // Keys are checked in lower case, so the upper-case letters in "Example.com/Note" do not
        // fail the prefix rule, which allows lower case only. The message still shows the key as
        // it was sent.
        std::string lower = key;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (const auto& why : qualifiedName(lower)) {
            errors.push_back(invalidValue("metadata.annotations", quoted(key), why));
        }
        // Sizes are in bytes, and keys count as well as values. The values have no format rule of
        // their own.
        total += key.size() + (value.is_string() ? value.get<std::string>().size() : 0);
    }
    if (total > kTotalAnnotationBytes) {
        errors.push_back(
            {"FieldValueTooLong", "metadata.annotations",
             "Too long: must have at most " + std::to_string(kTotalAnnotationBytes) + " bytes"});
    }
}

// Picks the name rule by kind or group, then reports each problem as its own error on
// metadata.name. Kinds without a branch of their own fall to the DNS subdomain rule.
void checkName(const ResourceType& type, const std::string& name, std::vector<FieldError>& errors) {
    if (name.empty()) {
        return; // a missing name is answered before validation
    }
    std::vector<std::string> problems;
    const std::string& kind = type.kind;
    if (kind == "Namespace") {
        problems = dns1123Label(name);
    } else if (kind == "Service") {
        problems = dns1035Label(name);
    } else if (type.group == "rbac.authorization.k8s.io") {
        // Path segment names: anything a URL segment can carry.
        if (name == "." || name == "..") {
            problems.push_back("may not be '" + name + "'");
        }
        for (const char* forbidden : {"/", "%"}) {
            if (name.find(forbidden) != std::string::npos) {
                problems.push_back(std::string("may not contain '") + forbidden + "'");
            }
        }
    } else {
        problems = dns1123Subdomain(name);
        // Added on top of the subdomain check: a 60-character CronJob name of valid shape gets
        // just this error, while one of 260 characters gets both length errors.
        if (kind == "CronJob" && name.size() > 52) {
            problems.push_back(maxLength(52));
        }
    }
    for (const auto& why : problems) {
        errors.push_back(invalidValue("metadata.name", quoted(name), why));
    }
}

// Decides for both typeProblem and validate which kinds are read as having a selector, replicas
// and a pod template. Job is not one of them; its selector is compared only on update, in
// checkUpdate.
bool workload(const std::string& kind) {
    return kind == "Deployment" || kind == "StatefulSet" || kind == "DaemonSet" ||
           kind == "ReplicaSet";
}

// `field` is the path of the pod spec, "spec" for a Pod and "spec.template.spec" for a workload. A
// null podSpec is allowed and reported like a missing container list.
void checkContainers(const Json* podSpec, const std::string& field,
                     std::vector<FieldError>& errors) {
    const Json* containers = podSpec == nullptr ? nullptr : member(*podSpec, "containers");
    // Absent, not an array and empty all give the same "Required value", and with nothing to walk
    // through the check ends there.
    if (containers == nullptr || !containers->is_array() || containers->empty()) {
        errors.push_back(required(field + ".containers"));
        return;
    }
    for (size_t i = 0; i < containers->size(); ++i) {
        const Json& container = (*containers)[i];
        // The index counts from zero, so a Pod whose second container has no image is reported at
        // spec.containers[1].image.
        std::string at = field + ".containers[" + std::to_string(i) + "]";
        const Json* name = member(container, "name");
        if (name == nullptr || !name->is_string() || name->get<std::string>().empty()) {
            errors.push_back(required(at + ".name"));
        } else {
            for (const auto& why : dns1123Label(name->get<std::string>())) {
                errors.push_back(invalidValue(at + ".name", quoted(name->get<std::string>()), why));
            }
        }
        const Json* image = member(container, "image");
        if (image == nullptr || !image->is_string() || image->get<std::string>().empty()) {
            errors.push_back(required(at + ".image"));
        }
    }
}

// Each part is checked even when an earlier one failed, so one answer can name a missing selector,
// negative replicas and a missing image together.
void checkWorkload(const Json& object, std::vector<FieldError>& errors) {
    const Json* spec = member(object, "spec");
    const Json* selector = spec == nullptr ? nullptr : member(*spec, "selector");
    const Json* templateLabels = at(object, {"spec", "template", "metadata", "labels"});
    checkLabels(templateLabels, "spec.template.metadata.labels", errors);
    if (selector == nullptr || !selector->is_object()) {
        errors.push_back(required("spec.selector"));
    } else {
        const Json* matchLabels = member(*selector, "matchLabels");
        checkLabels(matchLabels, "spec.selector.matchLabels", errors);
        // Starts true and falls at the first matchLabels pair that the template lacks or holds
        // with another value. Extra template labels do no harm: selector {app: web} matches
        // template {app: web, tier: front} but not {app: api}. Without template labels, a single
        // selector pair is enough to fail.
        bool matches = true;
        if (matchLabels != nullptr && matchLabels->is_object()) {
            for (const auto& [key, value] : matchLabels->items()) {
                const Json* label =
                    templateLabels == nullptr ? nullptr : member(*templateLabels, key.c_str());
                matches = matches && label != nullptr && *label == value;
            }
        }
        if (!matches) {
            errors.push_back(
                invalidValue("spec.template.metadata.labels",
                             goMap(templateLabels == nullptr ? Json::object() : *templateLabels),
                             "`selector` does not match template `labels`"));
        }
    }
    const Json* replicas = spec == nullptr ? nullptr : member(*spec, "replicas");
    // The integer test guards the conversion. Zero passes, and an absent count is no error.
    if (replicas != nullptr && replicas->is_number_integer() && replicas->get<long long>() < 0) {
        errors.push_back(
            invalidValue("spec.replicas", replicas->dump(), "must be greater than or equal to 0"));
    }
    checkContainers(at(object, {"spec", "template", "spec"}), "spec.template.spec", errors);
}

// The members of a StatefulSet's spec that an update may change.
bool statefulSetUpdatable(const std::string& name) {
    return name == "replicas" || name == "ordinals" || name == "template" ||
           name == "updateStrategy" || name == "persistentVolumeClaimRetentionPolicy" ||
           name == "minReadySeconds";
}

void checkUpdate(const ResourceType& type, const Json& object, const Json& previous,
                 std::vector<FieldError>& errors) {
    const std::string& kind = type.kind;
    const Json empty = Json::object();
    const Json* spec = member(object, "spec");
    const Json* old = member(previous, "spec");
    if (kind == "StatefulSet") {
        // Both specs are copied because the loop below erases members from them. An absent spec
        // counts as an empty object, so it equals a spec that holds only updatable members.
        Json a = spec != nullptr ? *spec : empty;
        Json b = old != nullptr ? *old : empty;
        for (Json* side : {&a, &b}) {
            for (auto it = side->begin(); it != side->end();) {
                // Erasing invalidates the iterator, so the loop goes on from the one erase
                // returns; that is why the for header has no increment.
                it = statefulSetUpdatable(it.key()) ? side->erase(it) : std::next(it);
            }
        }
        // What is left are the members an update may not touch. A change from 3 to 5 replicas
        // leaves the two sides equal, while a changed serviceName makes them differ and gives one
        // error for the whole spec.
        if (a != b) {
            errors.push_back(
                {"FieldValueForbidden", "spec",
                 "Forbidden: updates to statefulset spec for fields other than 'replicas', "
                 "'ordinals', 'template', 'updateStrategy', 'persistentVolumeClaimRetentionPolicy' "
                 "and 'minReadySeconds' are forbidden"});
        }
    } else if (kind == "Deployment" || kind == "DaemonSet" || kind == "ReplicaSet" ||
               kind == "Job") {
        const Json* selector = spec == nullptr ? nullptr : member(*spec, "selector");
        const Json* before = old == nullptr ? nullptr : member(*old, "selector");
        // Dropping the selector counts as changing it. If the stored object had none, there is
        // nothing to hold the new one to and it passes.
        if (before != nullptr && (selector == nullptr || *selector != *before)) {
            errors.push_back(invalidValue(
                "spec.selector", goSelector(selector ? *selector : Json()), "field is immutable"));
        }
    } else if (kind == "ConfigMap" || kind == "Secret") {
        // The stored object decides, not the new one, so the update that first sets `immutable` to
        // true may still change the data in the same request.
        const Json* immutable = member(previous, "immutable");
        if (immutable != nullptr && immutable->is_boolean() && immutable->get<bool>()) {
            for (const char* field : {"data", kind == "Secret" ? "type" : "binaryData"}) {
                const Json* now = member(object, field);
                const Json* was = member(previous, field);
                // The first half catches a field added or removed; once it is false, both pointers
                // are null or both are set, which makes reading *was in the second half valid.
                // Going from no data to an empty data object therefore counts as a change.
                if ((now == nullptr) != (was == nullptr) || (now != nullptr && *now != *was)) {
                    errors.push_back({"FieldValueForbidden", field,
                                      "Forbidden: field is immutable when `immutable` is set"});
                }
            }
            const Json* now = member(object, "immutable");
            // The flag cannot be taken back either: leaving it out or setting it to false is
            // refused.
            if (now == nullptr || *now != *immutable) {
                errors.push_back({"FieldValueForbidden", "immutable",
                                  "Forbidden: field is immutable when `immutable` is set"});
            }
        }
    }
}

std::string jsonType(const Json& value) {
    if (value.is_boolean()) {
        return "bool";
    }
    if (value.is_number()) {
        return "number";
    }
    if (value.is_string()) {
        return "string";
    }
    return value.is_array() ? "array" : "object";
}

// For a Deployment with replicas "3" this gives: json: cannot unmarshal string into Go struct
// field DeploymentSpec.spec.replicas of type int32.
std::string cannotUnmarshal(const Json& value, const std::string& field, const std::string& as) {
    return "json: cannot unmarshal " + jsonType(value) + " into Go struct field " + field +
           " of type " + as;
}

// Where a Base64 text stops being valid, as Go's decoder reports it; none when valid.
std::optional<size_t> base64Error(const std::string& text) {
    size_t end = text.size();
    // At most two trailing '=' are taken as padding. Any other '=' stays in the scanned part and
    // is reported as a bad character: "ab=c" fails at 2 and "a===" at 1.
    for (int pad = 0; pad < 2 && end > 0 && text[end - 1] == '='; ++pad) {
        --end;
    }
    for (size_t i = 0; i < end; ++i) {
        if (!(alnum(text[i]) || text[i] == '+' || text[i] == '/')) {
            return i;
        }
    }
    if (text.size() % 4 != 0) {
        // The characters are fine but the last group of four is incomplete, so the position is
        // where that group starts: "abcde" has 5 characters and gives 4, "abc" gives 0.
        return text.size() - text.size() % 4;
    }
    return std::nullopt;
}

// Returns the problem, or nothing when the map is fine. Absent and null both pass, and the first
// value that is not a string ends the search, so a label written as 1 instead of "1" is reported
// as a number.
std::optional<std::string> stringMap(const Json* map, const std::string& field) {
    if (map == nullptr || map->is_null()) {
        return std::nullopt;
    }
    if (!map->is_object()) {
        return cannotUnmarshal(*map, field, "map[string]string");
    }
    for (const auto& [key, value] : map->items()) {
        if (!value.is_string()) {
            return cannotUnmarshal(value, field, "string");
        }
    }
    return std::nullopt;
}

// Returns only the first mismatch, in the order of the checks below: metadata first, for all
// types, then what the kind adds.
std::optional<std::string> typeProblem(const ResourceType& type, const Json& object) {
    for (const char* name : {"labels", "annotations"}) {
        if (auto problem = stringMap(at(object, {"metadata", name}),
                                     std::string("ObjectMeta.metadata.") + name)) {
            return problem;
        }
    }
    for (const char* name : {"name", "namespace", "generateName"}) {
        const Json* value = at(object, {"metadata", name});
        if (value != nullptr && !value->is_null() && !value->is_string()) {
            return cannotUnmarshal(*value, std::string("ObjectMeta.metadata.") + name, "string");
        }
    }
    const std::string& kind = type.kind;
    if (kind == "ConfigMap") {
        for (const char* name : {"data", "binaryData"}) {
            if (auto problem = stringMap(member(object, name), std::string("ConfigMap.") + name)) {
                return problem;
            }
        }
    } else if (kind == "Secret") {
        for (const char* name : {"data", "stringData"}) {
            if (auto problem = stringMap(member(object, name), std::string("Secret.") + name)) {
                return problem;
            }
        }
        if (const Json* data = member(object, "data"); data != nullptr && data->is_object()) {
            for (const auto& [key, value] : data->items()) {
                // get<std::string>() throws on other types; the stringMap call above has already
                // returned if a value in data was not a string. stringData is not decoded, as it
                // carries plain text.
                if (auto position = base64Error(value.get<std::string>())) {
                    return "illegal base64 data at input byte " + std::to_string(*position);
                }
            }
        }
    } else if (workload(kind)) {
        const Json* replicas = at(object, {"spec", "replicas"});
        // A fraction such as 1.5 is a number but not an integer, so it is refused here. Negative
        // integers pass and are left to checkWorkload.
        if (replicas != nullptr && !replicas->is_null() && !replicas->is_number_integer()) {
            return cannotUnmarshal(*replicas, kind + "Spec.spec.replicas", "int32");
        }
        const Json* containers = at(object, {"spec", "template", "spec", "containers"});
        if (containers != nullptr && containers->is_array()) {
            for (const auto& container : *containers) {
                const Json* env = member(container, "env");
                if (env == nullptr || !env->is_array()) {
                    continue;
                }
                for (const auto& variable : *env) {
                    const Json* value = member(variable, "value");
                    // Catches the unquoted value in a manifest, such as 8080 or true where the
                    // string "8080" or "true" is needed.
                    if (value != nullptr && !value->is_null() && !value->is_string()) {
                        return cannotUnmarshal(
                            *value, "EnvVar.spec.template.spec.containers.env.value", "string");
                    }
                }
            }
        }
    }
    return std::nullopt;
}

} // namespace

// Length and shape are tested apart, so a value can bring back two problems; an empty result means
// it is valid. The same holds for the two label checks below.
std::vector<std::string> dns1123Subdomain(const std::string& value) {
    std::vector<std::string> problems;
    if (value.size() > 253) {
        problems.push_back(maxLength(253));
    }
    if (!isSubdomain(value)) {
        problems.push_back(kSubdomainText);
    }
    return problems;
}

std::vector<std::string> dns1123Label(const std::string& value) {
    std::vector<std::string> problems;
    if (value.size() > 63) {
        problems.push_back(maxLength(63));
    }
    if (!isLabel(value)) {
        problems.push_back(kLabelText);
    }
    return problems;
}

std::vector<std::string> dns1035Label(const std::string& value) {
    std::vector<std::string> problems;
    if (value.size() > 63) {
        problems.push_back(maxLength(63));
    }
    // isLabel has to come first: it is false for an empty value, which keeps front() from being
    // called on one. "1abc" is a valid RFC 1123 label but fails here on its leading digit.
    if (!isLabel(value) || !(value.front() >= 'a' && value.front() <= 'z')) {
        problems.push_back(kDns1035Text);
    }
    return problems;
}

// Reads "prefix/name" or just "name" and words the problems of each part separately, so "/" gives
// both "prefix part must be non-empty" and "name part must be non-empty".
std::vector<std::string> qualifiedName(const std::string& value) {
    std::vector<std::string> problems;
    std::string name = value;
    size_t slash = value.find('/');
    if (slash != std::string::npos) {
        // With two slashes there is no telling prefix from name, so this one problem replaces the
        // checks on the parts.
        if (value.find('/', slash + 1) != std::string::npos) {
            return {std::string("a qualified name ") + kQualifiedText +
                    " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')"};
        }
        std::string prefix = value.substr(0, slash);
        name = value.substr(slash + 1);
        if (prefix.empty()) {
            problems.push_back("prefix part must be non-empty");
        } else {
            for (const auto& why : dns1123Subdomain(prefix)) {
                problems.push_back("prefix part " + why);
            }
        }
    }
    if (name.empty()) {
        problems.push_back("name part must be non-empty");
    } else if (name.size() > 63) {
        problems.push_back("name part " + maxLength(63));
    }
    // An empty name has been reported just above; skipping it here avoids a second message for the
    // same cause.
    if (!name.empty() && !isQualifiedNamePart(name)) {
        problems.push_back(std::string("name part ") + kQualifiedText);
    }
    return problems;
}

std::vector<std::string> labelValue(const std::string& value) {
    std::vector<std::string> problems;
    if (value.size() > 63) {
        problems.push_back(maxLength(63));
    }
    // Unlike the name part of a key, a label value may be empty.
    if (!value.empty() && !isQualifiedNamePart(value)) {
        problems.push_back(kLabelValueText);
    }
    return problems;
}

// Carries the errors twice: as separate causes in the details and joined in the message. It
// answers 422 whatever the list holds, so it is to be called only when validate returned
// something.
Answer invalidAnswer(const ResourceType& type, const std::string& name,
                     const std::vector<FieldError>& errors) {
    Json causes = Json::array();
    std::string joined;
    for (const auto& error : errors) {
        causes.push_back(
            Json{{"reason", error.reason}, {"message", error.detail}, {"field", error.field}});
        joined += (joined.empty() ? "" : ", ") + error.field + ": " + error.detail;
    }
    // One error reads "spec.ports: Required value"; two or more are bracketed, as in "[a: x, b:
    // y]".
    if (errors.size() > 1) {
        joined = "[" + joined + "]";
    }
    Json details = Json::object();
    details["name"] = name;
    if (!type.group.empty()) {
        details["group"] = type.group;
    }
    details["kind"] = type.kind;
    details["causes"] = causes;
    return statusAnswer(422, "Invalid",
                        type.qualifiedKind() + " " + quoted(name) + " is invalid: " + joined,
                        details);
}

// Nothing returned means that no type mismatch was found and the object can go on to validate.
std::optional<Answer> checkTypes(const ResourceType& type, const Json& object) {
    auto problem = typeProblem(type, object);
    if (!problem) {
        return std::nullopt;
    }
    return statusAnswer(400, "BadRequest",
                        type.kind + " in version " + quoted(type.version) +
                            " cannot be handled as a " + type.kind + ": " + *problem);
}

// `previous` is the stored object on an update and null otherwise; without it the rules on
// immutable fields are not applied. An empty result means that no rule was broken.
std::vector<FieldError> validate(const ResourceType& type, const Json& object,
                                 const Json* previous) {
    std::vector<FieldError> errors;
    const Json* name = at(object, {"metadata", "name"});
    // A missing or non-string name is passed on as empty, which checkName lets through without an
    // error.
    checkName(type, name != nullptr && name->is_string() ? name->get<std::string>() : "", errors);
    checkLabels(at(object, {"metadata", "labels"}), "metadata.labels", errors);
    checkAnnotations(at(object, {"metadata", "annotations"}), errors);
    // Custom types get the metadata checks only; the return also skips checkUpdate, so `previous`
    // has no effect for them.
    if (type.custom) {
        return errors;
    }
    const std::string& kind = type.kind;
    if (workload(kind)) {
        checkWorkload(object, errors);
    } else if (kind == "Pod") {
        checkContainers(member(object, "spec"), "spec", errors);
    } else if (kind == "Service") {
        checkLabels(at(object, {"spec", "selector"}), "spec.selector", errors);
        const Json* serviceType = at(object, {"spec", "type"});
        const Json* ports = at(object, {"spec", "ports"});
        // Comparing a JSON value with a text is simply false for other types, so no string test is
        // needed. Ports may be left out for an ExternalName service or one whose clusterIP is
        // "None".
        bool external = serviceType != nullptr && *serviceType == "ExternalName";
        bool headless = at(object, {"spec", "clusterIP"}) != nullptr &&
                        *at(object, {"spec", "clusterIP"}) == "None";
        if (!external && !headless && (ports == nullptr || !ports->is_array() || ports->empty())) {
            errors.push_back(required("spec.ports"));
        }
    }
    if (previous != nullptr) {
        checkUpdate(type, object, *previous, errors);
    }
    return errors;
}

} // namespace kelpforge::testsupport::apiserver
