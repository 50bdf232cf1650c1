#pragma once

#include "logging/DateTimes.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kelpforge::core::lang::placeholder {

// The text work of the built-in placeholder functions, free of files, clocks and services.
class PlaceholderFunctions {
public:
    PlaceholderFunctions() = delete;

    // Apostrophe, double quote, then line feed (as backslash, backslash, n) escaped, in that order.
    static std::string quoteEscaped(std::string_view text);
    // The body of a JSON string: quote and backslash escaped, b f n r t, other controls \u00xx.
    static std::string jsonString(std::string_view text);
    // Unicode white space (the non-breaking spaces excepted) removed at the start and/or end.
    static std::string strip(std::string_view text, bool leading, bool trailing);
    // Language-neutral simple Unicode case mapping; ill-formed UTF-8 becomes U+FFFD.
    static std::string upperCase(std::string_view text);
    static std::string lowerCase(std::string_view text);
    // A glob over a file name: * any run, ? one character, {a,b} alternatives, [abc] / [!a-z].
    static bool globMatches(std::string_view pattern, std::string_view name);
    // "encoding, algorithm, text" to the Base64 digest of the text. InvalidArgumentError for
    // fewer than two commas or an encoding other than base64; InvalidStateError for an
    // algorithm OpenSSL does not know.
    static std::string digest(std::string_view argument);
    // The ISO-8601 form of `now`: seconds only when seconds or fraction are not zero, the
    // fraction in 3, 6 or 9 digits, then "Z" or the offset.
    static std::string isoOffsetDateTime(const logging::CivilTime& time);
    // The host of an address read as an RFC 3986 URI reference (IP literals keep their
    // brackets; no scheme, user information or port), nothing when it has no host part or an
    // empty one; InvalidArgumentError when it is not a URI reference.
    static std::optional<std::string> uriHost(std::string_view address);
    // A decimal count with an optional sign; InvalidArgumentError naming it otherwise.
    static long long parseCount(std::string_view text);
};

} // namespace kelpforge::core::lang::placeholder
