/*
 * Small helpers for version keywords and for text that goes into messages; the keyword test is
 * exact, case included.
 */
#include "core/service/maven/MavenTexts.hpp"

#include "core/http/Url.hpp"

namespace kelpforge::core::service::maven::texts {

bool isKeyword(std::string_view version) {
    return version == kLatest || version == kLatestSnapshot;
}

std::string redacted(const std::string& url) {
    return http::Url::redacted(url);
}

std::string printable(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and pass unchanged; a line
        // feed, 0x0A, becomes \x0a.
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            constexpr std::string_view kDigits = "0123456789abcdef";
            out += "\\x";
            out += kDigits[u >> 4];
            out += kDigits[u & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace kelpforge::core::service::maven::texts
