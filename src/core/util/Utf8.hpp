#pragma once

#include <string>
#include <string_view>

namespace kelpforge::core::util {

// Well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF) for
// text that leaves the program: bytes of arguments and files may be anything, but a terminal,
// a JSON reader or a log collector expects UTF-8.
class Utf8 {
public:
    Utf8() = delete;

    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

    static bool isValid(std::string_view text);
    // The text with each ill-formed piece (each maximal subpart of a broken sequence, as Unicode
    // recommends) replaced by U+FFFD; valid text comes back unchanged.
    static std::string sanitized(std::string_view text);
    // The length of the well-formed sequence that starts at `at`, or 0 when it is ill-formed;
    // then `broken` is the length of the piece that one U+FFFD replaces (at least 1).
    static size_t sequenceAt(std::string_view text, size_t at, size_t& broken);
    // The code point at `at`, moving `at` past it; U+FFFD for an ill-formed piece.
    static char32_t decode(std::string_view text, size_t& at);
};

} // namespace kelpforge::core::util
