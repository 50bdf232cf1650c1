#include "core/service/recipe/BundleText.hpp"

#include "core/lang/Errors.hpp"

#include <cerrno>
#include <cstring>

namespace kelpforge::core::service::recipe {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

} // namespace

std::string BundleText::decodeUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // Length and the range of the second byte, so overlongs, surrogates and values past
        // U+10FFFF are malformed; a malformed sequence is replaced up to its first bad byte.
        size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        if (length == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        size_t valid = 1;
        while (valid < length && i + valid < bytes.size()) {
            auto byte = static_cast<unsigned char>(bytes[i + valid]);
            bool fits = valid == 1 ? (byte >= low && byte <= high) : continuation(byte);
            if (!fits) {
                break;
            }
            ++valid;
        }
        if (valid == length) {
            out.append(bytes.substr(i, length));
        } else {
            out += kReplacement;
        }
        i += valid;
    }
    return out;
}

std::string BundleText::decode(std::string_view bytes) {
    std::string text = decodeUtf8(bytes);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            out += text[i];
        }
    }
    if (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

std::string BundleText::readAll(std::istream& in, const std::string& what) {
    std::string bytes;
    char buffer[65536];
    errno = 0;
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<size_t>(in.gcount()));
    }
    if (in.bad()) {
        std::string reason = errno != 0 ? std::strerror(errno) : "read error";
        throw lang::InvalidStateError("Can't read " + what + ": " + reason,
                                      std::make_exception_ptr(lang::IoError(reason)));
    }
    return bytes;
}

} // namespace kelpforge::core::service::recipe
