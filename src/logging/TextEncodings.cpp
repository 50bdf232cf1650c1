/*
 * Maps encoding names to canonical ones and converts the program's UTF-8 text to bytes in that
 * encoding. Callers run a configured name through canonical() first, because encode() compares its
 * argument exactly and treats names other than UTF-8 and ISO-8859-1 as US-ASCII.
 */
#include "logging/TextEncodings.hpp"

#include "core/util/Text.hpp"
#include "core/util/Utf8.hpp"

#include <array>
#include <cctype>

namespace kelpforge::logging {
namespace {

struct Alias {
    std::string_view name;
    std::string_view canonical;
};

// Names here must be lower case, since canonical() lowers its input before comparing.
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

} // namespace

std::optional<std::string> TextEncodings::canonical(std::string_view name) {
    std::string lower = core::util::text::toLower(name);
    for (const Alias& alias : kAliases) {
        if (alias.name == lower) {
            return std::string(alias.canonical);
        }
    }
    return std::nullopt;
}

std::string TextEncodings::encode(std::string_view utf8, std::string_view canonicalName) {
    if (canonicalName == "UTF-8") {
        return core::util::Utf8::sanitized(utf8);
    }
    char32_t highest = canonicalName == "ISO-8859-1" ? 0xFF : 0x7F;
    std::string out;
    out.reserve(utf8.size());
    // decode() moves i past what it read. U+00E9 becomes byte E9 in ISO-8859-1 but '?' in
    // US-ASCII.
    for (size_t i = 0; i < utf8.size();) {
        char32_t code = core::util::Utf8::decode(utf8, i);
        out += code <= highest ? static_cast<char>(code) : '?';
    }
    return out;
}

} // namespace kelpforge::logging
