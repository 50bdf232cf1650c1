#include "logging/JsonStrings.hpp"

namespace kelpforge::logging {

std::string JsonStrings::escape(char character) {
    switch (character) {
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    case '\b':
        return "\\b";
    case '\t':
        return "\\t";
    case '\n':
        return "\\n";
    case '\f':
        return "\\f";
    case '\r':
        return "\\r";
    default:
        break;
    }
    auto code = static_cast<unsigned char>(character);
    if (code < 0x20) {
        static constexpr char kHex[] = "0123456789abcdef";
        return std::string("\\u00") + kHex[code >> 4] + kHex[code & 0xF];
    }
    return std::string(1, character);
}

void JsonStrings::appendEscaped(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') {
            out += escape(c);
        } else {
            out += c;
        }
    }
    out += '"';
}

std::string JsonStrings::escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    appendEscaped(out, text);
    return out;
}

} // namespace kelpforge::logging
