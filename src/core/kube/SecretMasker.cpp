/*
 * Replaces the values of Kubernetes Secrets in JSON with a fixed mask, by two separate routes.
 * Body text goes through mask(), which uses the request path to recognise objects that name no
 * kind, tries the body as one JSON document and then as one document per line. Descriptor values
 * go through a recursive walk that relies on kinds alone and works on a copy. Both routes end in
 * the same masking of a single Secret, which edits the JSON in place.
 */
#include "core/kube/SecretMasker.hpp"

#include "core/http/HttpResponse.hpp"

#include <nlohmann/json.hpp>

#include <optional>

namespace kelpforge::core::kube {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kMask = "***";
// A JSON pointer writes a "/" inside a member name as "~1", so this is the annotation's name as a
// patch path spells it.
constexpr const char* kLastAppliedPointer =
    "/metadata/annotations/kubectl.kubernetes.io~1last-applied-configuration";

// Keys stay readable; each value is replaced whatever its type, so a nested object or a null also
// becomes the mask.
void maskValues(Json& object) {
    for (auto& [key, value] : object.items()) {
        value = kMask;
    }
}

void maskAnnotations(Json& annotations) {
    if (!annotations.is_object()) {
        return;
    }
    auto found = annotations.find(SecretMasker::kLastApplied);
    if (found != annotations.end()) {
        *found = kMask;
    }
}

void maskMetadata(Json& metadata) {
    if (!metadata.is_object()) {
        return;
    }
    auto annotations = metadata.find("annotations");
    if (annotations != metadata.end()) {
        maskAnnotations(*annotations);
    }
}

// One Secret object (or a patch of one): its clear values.
void maskSecret(Json& secret) {
    if (!secret.is_object()) {
        return;
    }
    for (const char* member : {"data", "stringData"}) {
        auto found = secret.find(member);
        if (found != secret.end() && found->is_object()) {
            maskValues(*found);
        }
    }
    auto metadata = secret.find("metadata");
    if (metadata != secret.end()) {
        maskMetadata(*metadata);
    }
}

// An empty result stands for a missing kind as well as one that is not a string; callers use it to
// let the path or the enclosing list decide.
std::string kindOf(const Json& value) {
    auto kind = value.find("kind");
    return kind != value.end() && kind->is_string() ? kind->get<std::string>() : std::string();
}

// A JSON patch of a Secret: the values it writes into the data, the annotation, or the whole
// object.
void maskJsonPatch(Json& operations) {
    // Operations without a value, such as "remove", carry nothing to mask. For the others the path
    // decides how deep to go: "/data/password" masks the value itself, "/data" masks each member
    // and keeps the keys, and "/metadata" reaches only the one annotation.
    for (auto& operation : operations) {
        if (!operation.is_object() || !operation.contains("value")) {
            continue;
        }
        auto path = operation.value("path", std::string());
        Json& value = operation["value"];
        if (path.empty() || path == "/") {
            if (value.is_object()) {
                maskSecret(value);
            } else {
                value = kMask;
            }
        } else if (path == "/data" || path == "/stringData") {
            if (value.is_object()) {
                maskValues(value);
            } else {
                value = kMask;
            }
        } else if (path.starts_with("/data/") || path.starts_with("/stringData/") ||
                   path == kLastAppliedPointer) {
            value = kMask;
        } else if (path == "/metadata/annotations") {
            maskAnnotations(value);
        } else if (path == "/metadata") {
            maskMetadata(value);
        }
    }
}

// Masks what the value holds of Secrets.
void maskDocument(Json& value, bool secretsPath) {
    if (value.is_array()) {
        // A JSON patch does not say which kind it changes, so only the request path can tell that
        // it is for a Secret.
        if (secretsPath) {
            maskJsonPatch(value);
        }
        return;
    }
    if (!value.is_object()) {
        return;
    }
    std::string kind = kindOf(value);
    // A merge patch such as {"data":{"k":"v"}} names no kind, so on a secrets path it counts as a
    // Secret. An object that names another kind, such as a Status answer, is not masked here.
    if (kind == "Secret" || (secretsPath && kind.empty())) {
        maskSecret(value);
    }
    // A watch event carries the object it is about.
    auto object = value.find("object");
    if (object != value.end() && object->is_object() && value.contains("type") &&
        (kindOf(*object) == "Secret" || (secretsPath && kindOf(*object).empty()))) {
        maskSecret(*object);
    }
    auto items = value.find("items");
    if (items != value.end() && items->is_array()) {
        for (auto& item : *items) {
            // The API server leaves the kind out of the items of a typed list, so the list's own
            // kind is enough to mask them.
            if (item.is_object() && (kindOf(item) == "Secret" || kind == "SecretList" ||
                                     (secretsPath && kindOf(item).empty()))) {
                maskSecret(item);
            }
        }
    }
}

// A watch answer is one JSON event per line.
std::optional<std::string> maskLines(const std::string& body, bool secretsPath) {
    std::string out;
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        std::string line = body.substr(start, end == std::string::npos ? end : end - start);
        if (line.find_first_not_of(" \t\r") != std::string::npos) {
            auto value = Json::parse(line, nullptr, false);
            // One unreadable line gives up the whole text, so the caller never gets a partly
            // masked result.
            if (value.is_discarded()) {
                return std::nullopt;
            }
            maskDocument(value, secretsPath);
            out += value.dump();
        }
        // A line break is written only where the body had one, which keeps the number of lines. An
        // empty body never enters the loop and gives an empty text.
        if (end == std::string::npos) {
            break;
        }
        out += '\n';
        start = end + 1;
    }
    return out;
}

// Descriptor values: Secrets alone, in arrays and in the items of Lists, at any depth.
bool maskDescriptorsIn(Json& value, bool secretList) {
    bool masked = false;
    if (value.is_array()) {
        for (auto& element : value) {
            // The call stands left of the "||" on purpose: the other way round, the first hit
            // would short-circuit the rest and leave later Secrets unmasked.
            masked = maskDescriptorsIn(element, false) || masked;
        }
        return masked;
    }
    if (!value.is_object()) {
        return false;
    }
    std::string kind = kindOf(value);
    if (kind == "Secret" || (secretList && kind.empty())) {
        maskSecret(value);
        // Set for any Secret met, even one that has no values.
        masked = true;
    }
    auto items = value.find("items");
    if (items != value.end() && items->is_array()) {
        for (auto& item : *items) {
            masked = maskDescriptorsIn(item, kind == "SecretList") || masked;
        }
    }
    return masked;
}

} // namespace

Json SecretMasker::maskDescriptors(const Json& value) {
    Json copy = value;
    maskDescriptorsIn(copy, false);
    return copy;
}

// Runs the real masking on a throwaway copy, so the answer follows the same search as
// maskDescriptors(), at the cost of copying the value.
bool SecretMasker::holdsSecret(const Json& value) {
    Json copy = value;
    return maskDescriptorsIn(copy, false);
}

bool SecretMasker::isSecretsPath(const std::string& uri) {
    auto scheme = uri.find("://");
    // Skipping "://" keeps its slashes from being taken for the start of the path; a URI without a
    // scheme is searched from its beginning.
    auto pathStart = uri.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (pathStart == std::string::npos) {
        return false;
    }
    auto path = uri.substr(pathStart, uri.find_first_of("?#", pathStart) - pathStart);
    for (size_t found = path.find("/secrets"); found != std::string::npos;
         found = path.find("/secrets", found + 1)) {
        // "/secrets" is 8 characters long and must end the segment: "/api/v1/secrets/db" matches,
        // "/api/v1/secretstores" does not.
        if (found + 8 == path.size() || path[found + 8] == '/') {
            return true;
        }
    }
    return false;
}

std::string SecretMasker::maskedBody(const http::HttpResponse& response) {
    auto body = response.body();
    return mask(response.uri(), body.isText() ? body.text() : body.toString());
}

std::string SecretMasker::mask(const std::string& uri, const std::string& body) {
    bool secretsPath = isSecretsPath(uri);
    // The closing quote is left out so that "SecretList" is found too. This cheap search spares
    // most other bodies the parsing.
    if (!secretsPath && body.find("\"Secret") == std::string::npos) {
        return body;
    }
    auto value = Json::parse(body, nullptr, false);
    if (!value.is_discarded()) {
        // The copy shows whether anything changed: an untouched body is returned with its own
        // formatting, a masked one is written out again in compact form.
        Json original = value;
        maskDocument(value, secretsPath);
        return value == original ? body : value.dump();
    }
    if (auto lines = maskLines(body, secretsPath)) {
        return *lines;
    }
    return secretsPath ? kMask : body;
}

} // namespace kelpforge::core::kube
