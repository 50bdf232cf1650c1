#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelpforge::core::http {

// Where a URL leads: scheme and host in lower case, the port with the scheme's default filled in.
// User information is not part of it.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};

// The one reading of URLs that decides who gets credentials, and the masking of the credentials a
// URL carries itself.
struct Url {
    // Read by libcurl's own URL parser, so the decision is made on the host the transport connects
    // to; nothing for a text that is not an absolute URL.
    static std::optional<Origin> originOf(std::string_view url);
    // True only when both are absolute URLs of the same scheme, host and port: credentials meant
    // for one go to the other. An unreadable URL is never the same origin.
    static bool sameOrigin(std::string_view a, std::string_view b);
    // The URL with its user information (user:password@ before the host) written as "***".
    static std::string redacted(std::string_view url);
    // A message with the user information of every URL in it written as "***" (transport errors
    // quote the URL they failed on).
    static std::string redactedIn(std::string_view text);
};

} // namespace kelpforge::core::http
