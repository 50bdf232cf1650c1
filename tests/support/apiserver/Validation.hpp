#pragma once

#include "Answer.hpp"
#include "ResourceCatalog.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kelpforge::testsupport::apiserver {

// One failed rule, as a real server's field error: "metadata.name: Invalid value: ...".
struct FieldError {
    std::string reason; // FieldValueInvalid, FieldValueRequired, FieldValueTooLong, ...
    std::string field;
    std::string detail; // "Invalid value: \"x\": ..."
};

// The 422 Invalid Status of a real server for these errors (one cause each).
Answer invalidAnswer(const ResourceType& type, const std::string& name,
                     const std::vector<FieldError>& errors);

// The messages of k8s.io/apimachinery's validation helpers, empty when the value is valid.
std::vector<std::string> dns1123Subdomain(const std::string& value);
std::vector<std::string> dns1123Label(const std::string& value);
std::vector<std::string> dns1035Label(const std::string& value);
std::vector<std::string> qualifiedName(const std::string& value);
std::vector<std::string> labelValue(const std::string& value);

// Members whose JSON type the kind's Go struct cannot hold: the 400 a decoder fails with.
std::optional<Answer> checkTypes(const ResourceType& type, const Json& object);

// The rules a real server's strategy checks on a new object, or on an update against the stored
// object (`previous`): names, labels, annotations, selectors and the kinds' required members.
std::vector<FieldError> validate(const ResourceType& type, const Json& object,
                                 const Json* previous);

} // namespace kelpforge::testsupport::apiserver
