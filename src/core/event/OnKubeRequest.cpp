/*
 * Compares, hashes and prints the event, counting each optional part as present or absent.
 * Equality and the hash both read the request's method, URI and headers, so a change to one needs
 * the matching change in the other.
 */
#include "core/event/OnKubeRequest.hpp"

#include "core/http/Url.hpp"
#include "core/util/Hashing.hpp"
#include "core/util/Text.hpp"

namespace kelpforge::core::event {

namespace {

int32_t requestHash(const http::HttpRequest& request) {
    uint32_t headers = 1;
    for (const auto& [name, values] : request.headers()) {
        // Names are lowered first, so header names that differ only in case hash alike.
        headers =
            headers * 31 + static_cast<uint32_t>(util::hashing::of(util::text::toLower(name)));
        headers = headers * 31 + static_cast<uint32_t>(util::hashing::of(values));
    }
    return util::hashing::combine(request.method(), request.uri(), static_cast<int32_t>(headers));
}

bool sameRequest(const http::HttpRequest& a, const http::HttpRequest& b) {
    return a.method() == b.method() && a.uri() == b.uri() && a.headers() == b.headers();
}

} // namespace

bool OnKubeRequest::operator==(const OnKubeRequest& other) const {
    // Presence is compared first: with one side absent sameRequest is never reached, and two
    // absent requests are equal.
    bool requests = request.has_value() == other.request.has_value() &&
                    (!request || sameRequest(*request, *other.request));
    return requests && userRequest == other.userRequest && userResponse == other.userResponse;
}

int32_t OnKubeRequest::hashCode() const {
    uint32_t h = 1;
    h = h * 59 + static_cast<uint32_t>(request ? requestHash(*request) : util::hashing::kAbsent);
    // Absent has no content to hash, so only its presence counts: 0 when set, kAbsent when not.
    h = h * 59 + static_cast<uint32_t>(userRequest ? 0 : util::hashing::kAbsent);
    h = h * 59 + static_cast<uint32_t>(userResponse ? 0 : util::hashing::kAbsent);
    return static_cast<int32_t>(h);
}

std::string OnKubeRequest::toString() const {
    std::string shown =
        request ? http::Url::redacted(request->uri()) + " " + request->method() : "null";
    return "OnKubeRequest(request=" + shown + ", userRequest=" + (userRequest ? "Absent" : "null") +
           ", userResponse=" + (userResponse ? "Absent" : "null") + ")";
}

} // namespace kelpforge::core::event
