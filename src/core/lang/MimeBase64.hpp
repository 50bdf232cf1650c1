#pragma once

#include <string>
#include <string_view>

namespace kelpforge::core::lang {

// The RFC 2045 (MIME) forms of Base64 over the strict RFC 4648 coder: the writer breaks lines
// after 76 characters with CR LF (none after the last line); the reader skips every character
// outside the alphabet, so line breaks and stray blanks in stored values are harmless.
class MimeBase64 {
public:
    MimeBase64() = delete;

    static std::string encode(std::string_view bytes);
    // Throws InvalidArgumentError for misplaced padding or a last unit of a single character;
    // messages never quote the text, which may be a secret.
    static std::string decode(std::string_view text);

    static constexpr size_t kLineLength = 76;
};

} // namespace kelpforge::core::lang
