#include "logging/TextEncodings.hpp"

#include <array>
#include <cctype>

namespace kelpforge::logging {
namespace {

struct Alias {
    std::string_view name;
    std::string_view canonical;
};

constexpr std::array<Alias, 11> kAliases{{
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"iso-8859-1", "ISO-8859-1"},
    {"iso8859-1", "ISO-8859-1"},
    {"iso8859_1", "ISO-8859-1"},
    {"iso_8859_1", "ISO-8859-1"},
    {"latin1", "ISO-8859-1"},
    {"us-ascii", "US-ASCII"},
    {"ascii", "US-ASCII"},
    {"iso646-us", "US-ASCII"},
    {"646", "US-ASCII"},
}};

// Next code point of UTF-8 text; malformed bytes count as one unknown character.
char32_t next(std::string_view text, size_t& i) {
    auto byte = static_cast<unsigned char>(text[i]);
    int length = byte < 0x80         ? 1
                 : (byte >> 5) == 6  ? 2
                 : (byte >> 4) == 14 ? 3
                 : (byte >> 3) == 30 ? 4
                                     : 0;
    if (length == 0 || i + static_cast<size_t>(length) > text.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t code = length == 1 ? byte : byte & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
        auto continuation = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
        if ((continuation & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        code = (code << 6) | (continuation & 0x3F);
    }
    i += static_cast<size_t>(length);
    return code;
}

} // namespace

std::optional<std::string> TextEncodings::canonical(std::string_view name) {
    std::string lower;
    for (char c : name) {
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const Alias& alias : kAliases) {
        if (alias.name == lower) {
            return std::string(alias.canonical);
        }
    }
    return std::nullopt;
}

std::string TextEncodings::encode(std::string_view utf8, std::string_view canonicalName) {
    if (canonicalName == "UTF-8") {
        return std::string(utf8);
    }
    char32_t highest = canonicalName == "ISO-8859-1" ? 0xFF : 0x7F;
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        char32_t code = next(utf8, i);
        out += code <= highest ? static_cast<char>(code) : '?';
    }
    return out;
}

} // namespace kelpforge::logging
