/*
 * Text helpers that work on raw UTF-8 bytes without any locale. The ordering walks both texts one
 * code point at a time, turns each into its UTF-16 units and lets the first difference decide. The
 * other functions build a resource key from a kind and give the reason a text is refused as a URL
 * path segment.
 */
#include "core/kube/ResourceNames.hpp"

#include <cstdint>

namespace kelpforge::core::kube {
namespace {

// Decodes one UTF-8 sequence at `at` (advanced past it); malformed bytes give U+FFFD.
char32_t decode(std::string_view text, size_t& at) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    size_t length = lead < 0x80           ? 1
                    : (lead >> 5) == 0x6  ? 2
                    : (lead >> 4) == 0xE  ? 3
                    : (lead >> 3) == 0x1E ? 4
                                          : 0;
    // An invalid lead byte or a sequence cut off by the end of the text uses up one byte, so
    // decoding resumes at the very next one.
    if (length == 0 || at + length > text.size()) {
        ++at;
        return lead < 0x80 ? lead : U'\uFFFD';
    }
    // The shift strips the length bits: for C3 A9 the mask is 0x1F, which leaves 3, and the loop
    // then gives (3 << 6) | 0x29 = U+00E9.
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            ++at;
            return U'\uFFFD';
        }
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    at += length;
    return value;
}

// The first UTF-16 code unit of a code point, and the second (0 when there is none).
std::pair<char16_t, char16_t> units(char32_t c) {
    if (c < 0x10000) {
        return {static_cast<char16_t>(c), 0};
    }
    // U+1F600 becomes 0xF600 here, then the pair D83D DE00; it therefore sorts before U+FFFD,
    // although its UTF-8 bytes sort after.
    c -= 0x10000;
    return {static_cast<char16_t>(0xD800 + (c >> 10)), static_cast<char16_t>(0xDC00 + (c & 0x3FF))};
}

} // namespace

std::string ResourceNames::resourceKey(std::string_view kind) {
    std::string key(kind);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return key + "s";
}

bool ResourceNames::utf16Less(std::string_view a, std::string_view b) {
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        // Two ASCII bytes are their own code units, so they are compared without decoding.
        if (static_cast<unsigned char>(a[i]) < 0x80 && static_cast<unsigned char>(b[j]) < 0x80) {
            if (a[i] != b[j]) {
                return a[i] < b[j];
            }
            ++i;
            ++j;
            continue;
        }
        auto x = units(decode(a, i));
        auto y = units(decode(b, j));
        if (x != y) {
            return x < y;
        }
    }
    // With no difference found, a proper prefix is less and equal texts are not, as a strict
    // ordering for sorting requires.
    return i >= a.size() && j < b.size();
}

std::optional<std::string> ResourceNames::unsafeSegment(std::string_view text) {
    if (text.empty()) {
        return "it is empty";
    }
    if (text == "." || text == "..") {
        return "it is \"" + std::string(text) + "\"";
    }
    for (char c : text) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
        // control characters.
        auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '?' || c == '#' || c == '%') {
            return std::string("it holds \"") + c + "\"";
        }
        if (u <= 0x20 || u == 0x7F) {
            return u == ' ' ? "it holds a blank" : "it holds a control character";
        }
    }
    return std::nullopt;
}

} // namespace kelpforge::core::kube
