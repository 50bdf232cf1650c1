#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelpforge::core::util {

// Base64 of RFC 4648 (basic alphabet, "=" padding) and its RFC 2045 form (lines of at most 76
// characters separated by CR LF). Key material, tokens and ciphered values pass through here, so
// messages never quote the input: they name the position and the offending byte only.
class Base64 {
public:
    // One line, with padding (certificate data, Basic credentials, placeholder values).
    static std::string encode(std::string_view bytes);
    // Lines of at most 76 characters separated by CR LF, none after the last (ciphered values).
    static std::string encodeMime(std::string_view bytes);

    // Strict: no line breaks, no character outside the alphabet, padding optional but only at the
    // end, and a last unit that holds whole bytes. Throws InvalidArgumentError naming the position.
    static std::string decode(std::string_view text);
    // The strict decoding, or nothing when the text is not valid Base64 (for callers that keep a
    // text as it is when it does not decode).
    static std::optional<std::string> tryDecode(std::string_view text);
    // RFC 2045 decoding: every character outside the alphabet (line breaks included) is skipped,
    // and decoding stops at the first "=". Throws InvalidArgumentError when what is left does not
    // form whole bytes.
    static std::string decodeLenient(std::string_view text);
};

} // namespace kelpforge::core::util
