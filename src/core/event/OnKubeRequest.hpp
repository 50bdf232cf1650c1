#pragma once

#include "core/http/HttpRequest.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace kelpforge::core::event {

// Fired before every request that reaches the cluster, on the sending thread. The user request
// and response are never set by the program and stay absent.
struct OnKubeRequest {
    // Nothing the program sets; present only to keep the record's shape.
    struct Absent {
        bool operator==(const Absent&) const = default;
    };

    std::optional<http::HttpRequest> request;
    std::optional<Absent> userRequest;
    std::optional<Absent> userResponse;

    // Requests compare by method, URI and headers.
    bool operator==(const OnKubeRequest& other) const;
    int32_t hashCode() const;
    // The request shows as its URI and method only: its headers may hold credentials.
    std::string toString() const;
};

} // namespace kelpforge::core::event
