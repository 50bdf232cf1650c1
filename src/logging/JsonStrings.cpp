/*
 * Turns text into quoted JSON strings byte by byte: ASCII is escaped where JSON demands it, and
 * longer UTF-8 sequences are checked and copied whole.
 */
#include "logging/JsonStrings.hpp"

#include "core/util/Utf8.hpp"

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
    // As an unsigned value, a byte from 0x80 up cannot look negative and be taken for a control
    // character.
    auto code = static_cast<unsigned char>(character);
    if (code < 0x20) {
        static constexpr char kHex[] = "0123456789abcdef";
        return std::string("\\u00") + kHex[code >> 4] + kHex[code & 0xF];
    }
    return std::string(1, character);
}

void JsonStrings::appendEscaped(std::string& out, std::string_view text) {
    using core::util::Utf8;
    out += '"';
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            // A JSON text is UTF-8: an ill-formed piece becomes U+FFFD, so the line still parses.
            size_t broken = 0;
            size_t length = Utf8::sequenceAt(text, i, broken);
            if (length == 0) {
                out += Utf8::kReplacement;
                // Skips just the ill-formed piece, so well-formed text after it is kept.
                i += broken;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        if (byte < 0x20 || c == '"' || c == '\\') {
            out += escape(c);
        } else {
            out += c;
        }
        ++i;
    }
    out += '"';
}

std::string JsonStrings::escape(std::string_view text) {
    std::string out;
    // Room for the text and its two quotes; escapes may still make the string grow.
    out.reserve(text.size() + 2);
    appendEscaped(out, text);
    return out;
}

} // namespace kelpforge::logging
