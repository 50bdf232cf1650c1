#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelpforge::logging {

// The text encodings a handler accepts: UTF-8, ISO-8859-1 and US-ASCII (names compared ignoring
// case, with their usual aliases). Text inside the program is UTF-8.
class TextEncodings {
public:
    TextEncodings() = delete;

    // The canonical name, or nothing when no encoding has that name.
    static std::optional<std::string> canonical(std::string_view name);
    // UTF-8 text in the named (canonical) encoding; characters it cannot hold become '?', and
    // ill-formed UTF-8 is one U+FFFD (or '?') per broken piece.
    static std::string encode(std::string_view utf8, std::string_view canonicalName);
};

} // namespace kelpforge::logging
