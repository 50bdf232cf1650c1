/*
 * Checks, repairs and decodes UTF-8 on top of one routine that judges a single sequence. That
 * routine takes the length and the allowed second byte from the lead byte, then tests the bytes
 * that follow. Repairing and decoding step on by the length it returns, or by the broken count
 * when that is 0, so they advance over bad bytes too.
 */
#include "core/util/Utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kelpforge::core::util {
namespace {

struct Range {
    unsigned char low;
    unsigned char high;
};

constexpr Range kContinuation{0x80, 0xBF};
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL; // the top bit of each of eight bytes

// The length of the sequence a lead byte starts and the range of its first continuation byte
// (the narrower ranges rule out overlong forms, surrogates and code points above U+10FFFF).
size_t shapeOf(unsigned char lead, Range& second) {
    second = kContinuation;
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        // After 0xE0 a second byte below 0xA0 would give a code point under U+0800, which fits in
        // two bytes; after 0xED one above 0x9F would give a surrogate, from U+D800 on.
        second = lead == 0xE0 ? Range{0xA0, 0xBF} : lead == 0xED ? Range{0x80, 0x9F} : second;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        second = lead == 0xF0 ? Range{0x90, 0xBF} : lead == 0xF4 ? Range{0x80, 0x8F} : second;
        return 4;
    }
    return 0;
}

} // namespace

// `at` must be below text.size(): the lead byte is read without a check.
size_t Utf8::sequenceAt(std::string_view text, size_t at, size_t& broken) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    Range range{};
    size_t length = shapeOf(byte(at), range);
    if (length == 0) {
        broken = 1;
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        if (at + k >= text.size() || byte(at + k) < range.low || byte(at + k) > range.high) {
            // The byte that failed is not counted, so it is read again as a possible lead: E2 82
            // 41 gives broken = 2 and the 41 survives.
            broken = k;
            return 0;
        }
        range = kContinuation;
    }
    return length;
}

bool Utf8::isValid(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        // Every console line passes here, nearly always ASCII: eight bytes at a time.
        while (i + sizeof(std::uint64_t) <= text.size()) {
            std::uint64_t word = 0;
            std::memcpy(&word, text.data() + i, sizeof word);
            // A set bit only tells that some byte of the eight is not ASCII; ASCII bytes before it
            // are stepped over singly below.
            if ((word & kHighBits) != 0) {
                break;
            }
            i += sizeof word;
        }
        if (i == text.size()) {
            break;
        }
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t broken = 0;
        size_t length = sequenceAt(text, i, broken);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string Utf8::sanitized(std::string_view text) {
    if (isValid(text)) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size();) {
        size_t broken = 0;
        size_t length = sequenceAt(text, i, broken);
        if (length == 0) {
            out += kReplacement;
            i += broken;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

char32_t Utf8::decode(std::string_view text, size_t& at) {
    size_t broken = 0;
    size_t length = sequenceAt(text, at, broken);
    if (length == 0) {
        at += broken;
        return 0xFFFD;
    }
    auto lead = static_cast<unsigned char>(text[at]);
    // The shift leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82
    // AC goes 0x2, 0x82, 0x20AC.
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        code = (code << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    }
    at += length;
    return code;
}

} // namespace kelpforge::core::util
