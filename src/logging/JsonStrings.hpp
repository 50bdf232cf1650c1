#pragma once

#include <string>
#include <string_view>

namespace kelpforge::logging {

// JSON string quoting of the logging library; bytes of non-ASCII characters are copied.
class JsonStrings {
public:
    JsonStrings() = delete;

    // The text as a JSON string literal, quotes included.
    static std::string escape(std::string_view text);
    // The escape of one character: \" \\ \b \t \n \f \r, \u00XX below U+0020, else itself.
    static std::string escape(char character);
    static void appendEscaped(std::string& out, std::string_view text);
};

} // namespace kelpforge::logging
