/*
 * Converts between bytes and Base64 text. Encoding packs three bytes into 24 bits and writes them
 * as four 6-bit indexes into the alphabet; decoding gathers four characters back into 24 bits
 * through a reverse table. The strict and lenient decoders run separate loops, because one refuses
 * a foreign character and the other skips it, but they finish a partial unit through the same
 * helper. The MIME encoder only breaks the one-line result into lines.
 */
#include "core/util/Base64.hpp"

#include "core/util/Errors.hpp"

#include <array>
#include <cstdint>

namespace kelpforge::core::util {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte value to its 6-bit index, or -1 outside the alphabet. "=" maps to -1 too, so the
// decoders test for it before they look here.
constexpr std::array<int8_t, 256> decodingTable() {
    std::array<int8_t, 256> table{};
    for (auto& entry : table) {
        entry = -1;
    }
    for (size_t i = 0; i < kAlphabet.size(); ++i) {
        // Through unsigned char, as a plain char may be signed and give a negative index.
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    }
    return table;
}

constexpr auto kDecoding = decodingTable();

std::string hex(unsigned char c) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    return std::string("0x") + kDigits[c >> 4] + kDigits[c & 0x0F];
}

// Bytes of the complete units and of the last, partial one (2 or 3 characters).
void appendLastUnit(std::string& out, uint32_t bits, int count) {
    // Two characters hold 12 bits, one byte and 4 spare bits; three hold 18, two bytes and 2 spare
    // bits. The shifts drop the spare bits. A count of 0 adds nothing, and callers have already
    // refused a count of 1.
    if (count == 2) {
        out += static_cast<char>(bits >> 4 & 0xFF);
    } else if (count == 3) {
        out += static_cast<char>(bits >> 10 & 0xFF);
        out += static_cast<char>(bits >> 2 & 0xFF);
    }
}

} // namespace

std::string Base64::encode(std::string_view bytes) {
    std::string out;
    // Rounded up to whole units: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // "Man" gives 0x4D616E, cut into 19, 22, 5 and 46, which is "TWFu".
        uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 |
                     static_cast<unsigned char>(bytes[i + 1]) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[n >> 18 & 0x3F];
        out += kAlphabet[n >> 12 & 0x3F];
        out += kAlphabet[n >> 6 & 0x3F];
        out += kAlphabet[n & 0x3F];
    }
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        // One byte fills two characters, the second padded with four zero bits: "M" gives "TQ==".
        uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[n >> 18 & 0x3F];
        out += kAlphabet[n >> 12 & 0x3F];
        out += "==";
    } else if (rest == 2) {
        // Two bytes fill three characters, the last padded with two zero bits: "Ma" gives "TWE=".
        uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 |
                     static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[n >> 18 & 0x3F];
        out += kAlphabet[n >> 12 & 0x3F];
        out += kAlphabet[n >> 6 & 0x3F];
        out += '=';
    }
    return out;
}

std::string Base64::decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t bits = 0;
    int count = 0; // characters of the current 4-character unit
    size_t i = 0;
    for (; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            // Leaves i at the first "=", which is where the padding check below starts.
            break;
        }
        int8_t value = kDecoding[c];
        if (value < 0) {
            throw InvalidArgumentError("Illegal base64 character " + hex(c) + " at index " +
                                       std::to_string(i));
        }
        bits = bits << 6 | static_cast<uint32_t>(value);
        if (++count == 4) {
            out += static_cast<char>(bits >> 16 & 0xFF);
            out += static_cast<char>(bits >> 8 & 0xFF);
            out += static_cast<char>(bits & 0xFF);
            bits = 0;
            count = 0;
        }
    }
    // A lone character carries 6 bits, less than one byte.
    if (count == 1) {
        throw InvalidArgumentError(
            "Invalid base64 text: the last unit does not have enough valid bits");
    }
    // True only when the loop stopped at "=".
    if (i < text.size()) {
        // Padding: exactly what completes the last unit, then nothing.
        size_t padding = text.size() - i;
        // With a count of 3 the one remaining character is the "=" already seen; with 2 the second
        // must be compared, as in "TQ=x". After a complete unit neither case holds, so "TWFu=" is
        // refused.
        bool valid =
            (count == 2 && padding == 2 && text.substr(i) == "==") || (count == 3 && padding == 1);
        if (!valid) {
            throw InvalidArgumentError("Invalid base64 text: misplaced padding at index " +
                                       std::to_string(i));
        }
    }
    appendLastUnit(out, bits, count);
    return out;
}

std::optional<std::string> Base64::tryDecode(std::string_view text) {
    try {
        // Only the invalid-text error becomes an empty result; others, such as a failed
        // allocation, still reach the caller.
        return decode(text);
    } catch (const InvalidArgumentError&) {
        return std::nullopt;
    }
}

std::string Base64::encodeMime(std::string_view bytes) {
    constexpr size_t kLine = 76;
    std::string single = encode(bytes);
    std::string out;
    out.reserve(single.size() + single.size() / kLine * 2);
    for (size_t start = 0; start < single.size(); start += kLine) {
        // The break goes before each line but the first, so none trails: 60 bytes give 80
        // characters, written as 76, a break, then 4.
        if (start > 0) {
            out += "\r\n";
        }
        out.append(single, start, kLine);
    }
    return out;
}

std::string Base64::decodeLenient(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t bits = 0;
    int count = 0;
    for (char character : text) {
        auto c = static_cast<unsigned char>(character);
        if (c == '=') {
            break;
        }
        int8_t value = kDecoding[c];
        if (value < 0) {
            // Skipped before the count moves, so a foreign character takes no place in the unit:
            // "TW\r\nFu" still gives "Man".
            continue;
        }
        bits = bits << 6 | static_cast<uint32_t>(value);
        if (++count == 4) {
            out += static_cast<char>(bits >> 16 & 0xFF);
            out += static_cast<char>(bits >> 8 & 0xFF);
            out += static_cast<char>(bits & 0xFF);
            bits = 0;
            count = 0;
        }
    }
    if (count == 1) {
        throw InvalidArgumentError(
            "Invalid base64 text: the last unit does not have enough valid bits");
    }
    appendLastUnit(out, bits, count);
    return out;
}

} // namespace kelpforge::core::util
