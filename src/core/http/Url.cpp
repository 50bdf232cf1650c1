/*
 * Compares URLs by origin and masks user information, by two separate routes. The origin side
 * parses with libcurl: originOf reads scheme, host and port from one parsed handle through part,
 * and sameOrigin compares two such results. The masking side only searches the text for "://" and
 * "@", so it also works on text that libcurl would refuse.
 */
#include "core/http/Url.hpp"
#include "core/util/Text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace kelpforge::core::http {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// curl_url_get allocates the string, so it is copied and then released with curl_free.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned int flags) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, flags) != CURLUE_OK) {
        return std::nullopt;
    }
    std::string text(value);
    curl_free(value);
    return text;
}

// The end of the authority that starts at `start`, and the last "@" inside it (npos: none).
std::pair<size_t, size_t> authority(std::string_view text, size_t start) {
    size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
           !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '\'' &&
           text[end] != '"') {
        ++end;
    }
    size_t at = text.substr(start, end - start).rfind('@');
    return {end, at == std::string_view::npos ? at : start + at};
}

} // namespace

std::optional<Origin> Url::originOf(std::string_view url) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed ||
        curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    auto scheme = part(parsed.get(), CURLUPART_SCHEME, 0);
    auto host = part(parsed.get(), CURLUPART_HOST, 0);
    // An https URL without a port yields 443 here, so it equals one that spells the port out.
    auto port = part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) {
        return std::nullopt;
    }
    return Origin{util::text::toLower(*scheme), util::text::toLower(*host), *port};
}

bool Url::sameOrigin(std::string_view a, std::string_view b) {
    auto first = originOf(a);
    auto second = originOf(b);
    // Two empty optionals would compare equal, so both must hold a value first.
    return first && second && *first == *second;
}

std::string Url::redacted(std::string_view url) {
    size_t separator = url.find("://");
    if (separator == std::string_view::npos) {
        return std::string(url);
    }
    size_t start = separator + 3;
    size_t end = url.find_first_of("/?#", start);
    // Taking the last "@" before the path masks a password that itself holds an "@".
    size_t at = url.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < start) {
        return std::string(url);
    }
    return std::string(url.substr(0, start)) + "***" + std::string(url.substr(at));
}

std::string Url::redactedIn(std::string_view text) {
    std::string out;
    size_t copied = 0;
    size_t search = 0;
    while ((search = text.find("://", search)) != std::string_view::npos) {
        size_t start = search + 3;
        auto [end, at] = authority(text, start);
        if (at != std::string_view::npos) {
            out.append(text.substr(copied, start - copied));
            out += "***";
            copied = at;
        }
        search = end;
    }
    out.append(text.substr(copied));
    return out;
}

} // namespace kelpforge::core::http
