#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kelpforge::core::util::hashing {

// Value-record hashes as stored files and peers know them: start at 1, then field by field
// hash * 59 + field hash, in 32-bit wrap-around arithmetic.
inline constexpr int32_t kAbsent = 43;
inline constexpr int32_t kTrue = 79;
inline constexpr int32_t kFalse = 97;

// Hash of a text over its UTF-16 code units (h * 31 + unit).
inline int32_t of(std::string_view text) {
    uint32_t h = 0;
    size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        char32_t cp;
        size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
        if (len == 1 || i + len > text.size()) {
            cp = b;
            len = 1;
        } else {
            cp = b & (0xFF >> (len + 1));
            for (size_t k = 1; k < len; ++k) {
                cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            }
        }
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            h = h * 31 + static_cast<uint32_t>(0xD800 + (cp >> 10));
            h = h * 31 + static_cast<uint32_t>(0xDC00 + (cp & 0x3FF));
        } else {
            h = h * 31 + static_cast<uint32_t>(cp);
        }
    }
    return static_cast<int32_t>(h);
}
inline int32_t of(const std::string& text) {
    return of(std::string_view(text));
}
inline int32_t of(const char* text) {
    return of(std::string_view(text));
}
inline int32_t of(bool value) {
    return value ? kTrue : kFalse;
}
inline int32_t of(int32_t value) {
    return value;
}
inline int32_t of(int64_t value) {
    auto v = static_cast<uint64_t>(value);
    return static_cast<int32_t>(static_cast<uint32_t>(v ^ (v >> 32)));
}
template <class T>
int32_t of(const std::optional<T>& value) {
    return value ? of(*value) : kAbsent;
}
template <class T>
requires requires(const T& v) {
    { v.hashCode() } -> std::convertible_to<int32_t>;
}
int32_t of(const T& value) {
    return value.hashCode();
}
template <class T>
int32_t of(const std::vector<T>& values) {
    uint32_t h = 1;
    for (const auto& v : values) {
        h = h * 31 + static_cast<uint32_t>(of(v));
    }
    return static_cast<int32_t>(h);
}
template <class K, class V, class C>
int32_t of(const std::map<K, V, C>& values) {
    uint32_t h = 0;
    for (const auto& [k, v] : values) {
        h += static_cast<uint32_t>(of(k) ^ of(v));
    }
    return static_cast<int32_t>(h);
}

// Combines field hashes in declared order.
template <class... Fields>
int32_t combine(const Fields&... fields) {
    uint32_t h = 1;
    ((h = h * 59 + static_cast<uint32_t>(of(fields))), ...);
    return static_cast<int32_t>(h);
}

// FNV-1a over the bytes: stable across runs, builds and machines, for names derived from texts.
inline constexpr uint64_t fnv1a64(std::string_view bytes) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

// The 8 hex digits that end a name cut to fit (a label value, an object name): the low half of
// the text's FNV-1a hash, so two long texts that differ only past the cut stay apart.
inline std::string cutNameSuffix(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto hash = static_cast<uint32_t>(fnv1a64(text) & 0xffffffffU);
    std::string digits(8, '0');
    for (size_t i = 0; i < digits.size(); ++i) {
        digits[digits.size() - 1 - i] = kHex[(hash >> (4 * i)) & 0xFU];
    }
    return digits;
}

} // namespace kelpforge::core::util::hashing
