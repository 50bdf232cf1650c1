#pragma once

#include "core/json/Record.hpp"

#include <string>

namespace kelpforge::core::http {
class HttpResponse;
}

namespace kelpforge::core::kube {

// What the request log may show of a body exchanged with the API server: every value a Secret
// holds in clear is written as "***". The request log (http::LoggingClient) gets it as its body
// masker, so the HTTP layer knows nothing of Kubernetes.
//
// Masked: `data` and `stringData` of a Secret (alone, in lists, in watch events, in merge patches
// and JSON patches of a `/secrets` path, in a JSON patch that replaces the whole object), and the
// `kubectl.kubernetes.io/last-applied-configuration` annotation of a Secret, which holds the
// applied Secret, clear data included. On a `/secrets` path a body that is not JSON (YAML, apply
// patches, anything unreadable) is written as "***" whole: what cannot be read cannot be masked.
struct SecretMasker {
    static constexpr const char* kLastApplied = "kubectl.kubernetes.io/last-applied-configuration";

    static std::string mask(const std::string& uri, const std::string& body);
    // The body of a response as a failure message may quote it: masked by the rules above, for
    // the path of the request it answers.
    static std::string maskedBody(const http::HttpResponse& response);
    // True when the URI's path names the secrets resource (also watched, or one Secret).
    static bool isSecretsPath(const std::string& uri);

    // Descriptors as the resource client logs them: a copy where every Secret (the value
    // itself, an element of an array, an item of a List, at any depth) has its `data` and
    // `stringData` values and its last-applied annotation written as "***".
    static json::Json maskDescriptors(const json::Json& value);
    // True when maskDescriptors() would mask something of the value.
    static bool holdsSecret(const json::Json& value);
};

} // namespace kelpforge::core::kube
