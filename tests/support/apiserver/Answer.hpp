#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelpforge::testsupport::apiserver {

// Objects keep the member order they were written with, as a real server's answers do.
using Json = nlohmann::ordered_json;

// One answer of the stand-in: from the object store, or scripted by a test.
struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string contentType = "application/json";
    // Scripted answers only: wait this long first; close the connection instead of answering.
    std::chrono::milliseconds delay{0};
    bool drop = false;

    // Set instead of body by the object store, which writes it out after releasing its lock.
    std::optional<Json> document;

    static Answer json(int status, const Json& body);
    static Answer text(int status, std::string body);
};

// Status objects as the API server writes them. `details` is left out when null.
Json statusObject(int code, const std::string& reason, const std::string& message,
                  const Json& details = nullptr);
Answer statusAnswer(int code, const std::string& reason, const std::string& message,
                    const Json& details = nullptr);

} // namespace kelpforge::testsupport::apiserver
