#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace kelpforge::core::configuration {

// Reader of the line-oriented properties format used by the rc file, --config-file and the
// logging configuration.
class Properties {
public:
    // Parses properties text; a repeated key keeps its last value. Throws InvalidArgumentError
    // on text that is not UTF-8 or on a malformed \uXXXX escape.
    static std::map<std::string, std::string> parse(std::string_view text);

    // Reads a whole file as UTF-8 properties. Throws InvalidStateError naming the file when it
    // cannot be read (missing, a directory, no permission, not UTF-8).
    static std::map<std::string, std::string> readFile(const std::filesystem::path& path);

    // True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
    static bool isUtf8(std::string_view bytes);

    // Appends the UTF-8 encoding of a code point.
    static void appendUtf8(std::string& out, char32_t codePoint);
};

} // namespace kelpforge::core::configuration
