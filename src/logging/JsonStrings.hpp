#pragma once

#include <string>
#include <string_view>

namespace kelpforge::logging {

// JSON string quoting of the logging library; non-ASCII characters are copied, ill-formed UTF-8
// is written as U+FFFD.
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
