/*
 * Does the text work behind the placeholder functions: escaping, trimming, case mapping, glob
 * matching, digests, date formatting, and reading URI references and counts. The public methods
 * keep no state between calls; the only shared object is the locale that case mapping creates on
 * first use. Trimming and case mapping walk the text by code point through Utf8::decode, which
 * moves the caller's position forward, while the other scans go byte by byte. Glob matching
 * recurses between globAt and braces, passing a depth count along. Malformed patterns, digest
 * arguments, addresses and counts are reported by exceptions.
 */
#include "core/lang/placeholder/PlaceholderFunctions.hpp"

#include "core/json/JsonProvider.hpp"

#include "core/util/Base64.hpp"
#include "core/util/Errors.hpp"
#include "core/util/OpenSsl.hpp"
#include "core/util/Utf8.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <memory>
#include <vector>

namespace kelpforge::core::lang::placeholder {
namespace {

// U+00A0 and U+202F are non-breaking too: they are missing from the cases and fail the range test,
// so strip() keeps them.
bool isWhiteSpace(char32_t c) {
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        // U+2007 is a non-breaking space.
        return c >= 0x2000 && c <= 0x200A && c != 0x2007;
    }
}

// Expects a valid code point, since nothing here checks for surrogates or values past U+10FFFF.
// The lead byte tells the length and each later byte carries six bits: U+20AC takes the three-byte
// branch and becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The C library's UTF-8 locale carries the Unicode case tables and no language's rules (no
// Turkish dotless i), whatever locale the process runs in.
locale_t caseLocale() {
    static const locale_t locale = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        // Without a C.UTF-8 locale the plain C locale stands in, where only the ASCII letters are
        // sure to change case. The object is made once and kept until the process ends.
        return l != static_cast<locale_t>(nullptr)
                   ? l
                   : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    return locale;
}

// Maps one code point to exactly one, so a German sharp s cannot become "SS". The byte length may
// still change, which makes the reservation only a first estimate.
template <class F>
std::string mapCodePoints(std::string_view text, F map) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        appendUtf8(out, map(util::Utf8::decode(text, at)));
    }
    return out;
}

bool globAt(std::string_view pattern, size_t p, std::string_view name, size_t n, int depth);

// The alternatives of the braces opening at `open`: calls `each` with the pattern rebuilt with one
// alternative in place of the group.
bool braces(std::string_view pattern, size_t open, std::string_view name, size_t n, int depth) {
    // Only commas at level 1 separate alternatives. In "{a,{b,c}}" the first pass yields "a" and
    // "{b,c}", and globAt expands the inner group when it reaches it.
    size_t level = 0;
    size_t close = std::string_view::npos;
    std::vector<size_t> commas;
    for (size_t i = open; i < pattern.size(); ++i) {
        if (pattern[i] == '{') {
            ++level;
        } else if (pattern[i] == '}' && --level == 0) {
            close = i;
            break;
        } else if (pattern[i] == ',' && level == 1) {
            commas.push_back(i);
        }
    }
    if (close == std::string_view::npos) {
        throw util::InvalidArgumentError("Missing '}' in the pattern '" + std::string(pattern) +
                                         "'");
    }
    size_t from = open + 1;
    // The closing brace acts as a last comma, so the final alternative needs no code of its own.
    commas.push_back(close);
    for (size_t comma : commas) {
        std::string rebuilt(pattern.substr(0, open));
        rebuilt += pattern.substr(from, comma - from);
        rebuilt += pattern.substr(close + 1);
        // Matching resumes at `open`, because the text before it is unchanged and already matched.
        // For "a{b,c}d" the rebuilt patterns are "abd" and "acd", both continued at index 1.
        if (globAt(rebuilt, open, name, n, depth + 1)) {
            return true;
        }
        from = comma + 1;
    }
    return false;
}

// Matches the pattern from p against the name from n, and succeeds only if both are used up
// together. Plain characters advance in the loop; a star or a brace group recurses for its choices
// and decides the result.
bool globAt(std::string_view pattern, size_t p, std::string_view name, size_t n, int depth) {
    // Each star with something after it and each brace group costs one level, which bounds the
    // recursion however the pattern is written.
    if (depth > 64) {
        throw util::InvalidArgumentError("The pattern '" + std::string(pattern) +
                                         "' nests too deep");
    }
    while (p < pattern.size()) {
        char c = pattern[p];
        if (c == '*') {
            while (p < pattern.size() && pattern[p] == '*') {
                ++p;
            }
            if (p == pattern.size()) {
                return true;
            }
            // Tries every length for the star, from nothing to the whole rest of the name. k may
            // equal name.size(), because what follows can match empty text, as "{,b}" does.
            for (size_t k = n; k <= name.size(); ++k) {
                if (globAt(pattern, p, name, k, depth + 1)) {
                    return true;
                }
            }
            return false;
        }
        // Must come before the end-of-name test: "a{,b}" matches "a" through its empty
        // alternative.
        if (c == '{') {
            return braces(pattern, p, name, n, depth);
        }
        if (n >= name.size()) {
            return false;
        }
        if (c == '?') {
            ++p;
            ++n;
        } else if (c == '[') {
            // The search starts two past the bracket, so a "]" in first place is a member: "[]a]"
            // holds "]" and "a". It also guarantees that pattern[p + 1] exists.
            size_t close = pattern.find(']', p + 2);
            if (close == std::string_view::npos) {
                throw util::InvalidArgumentError("Missing ']' in the pattern '" +
                                                 std::string(pattern) + "'");
            }
            size_t i = p + 1;
            bool negate = pattern[i] == '!';
            if (negate) {
                ++i;
            }
            bool matched = false;
            // Compared as unsigned bytes, so that ranges keep their order for bytes above 0x7F
            // where char is signed.
            unsigned char x = static_cast<unsigned char>(name[n]);
            for (; i < close; ++i) {
                // A "-" forms a range only with a member on both sides before the bracket closes;
                // in "[a-]" it is an ordinary member.
                if (i + 2 < close && pattern[i + 1] == '-') {
                    matched |= x >= static_cast<unsigned char>(pattern[i]) &&
                               x <= static_cast<unsigned char>(pattern[i + 2]);
                    i += 2;
                } else {
                    matched |= x == static_cast<unsigned char>(pattern[i]);
                }
            }
            // Fails when a plain set has no match or a negated set has one.
            if (matched == negate) {
                return false;
            }
            p = close + 1;
            ++n;
        } else {
            // A backslash makes the next character literal, so "\*" matches a star. As the last
            // character of the pattern it stands for itself.
            if (c == '\\' && p + 1 < pattern.size()) {
                c = pattern[++p];
            }
            if (name[n] != c) {
                return false;
            }
            ++p;
            ++n;
        }
    }
    return n == name.size();
}

using Digest = std::unique_ptr<EVP_MD, util::openssl::Deleter<EVP_MD_free>>;

} // namespace

// Works in one pass, so the backslashes it inserts are not looked at again.
std::string PlaceholderFunctions::quoteEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\'':
            out += "\\'";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\\\n";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string PlaceholderFunctions::jsonString(std::string_view text) {
    // The JSON literal without its quotes: one escaping rule for the whole program.
    std::string quoted = json::JsonProvider::quote(text);
    return quoted.substr(1, quoted.size() - 2);
}

std::string PlaceholderFunctions::strip(std::string_view text, bool leading, bool trailing) {
    size_t begin = 0;
    size_t end = text.size();
    if (leading) {
        while (begin < end) {
            // Decodes on a copy, so `begin` stays in front of the first code point that is not
            // white space.
            size_t at = begin;
            if (!isWhiteSpace(util::Utf8::decode(text, at))) {
                break;
            }
            begin = at;
        }
    }
    // Decoding only goes forward, so the end cannot be found from the back. For "  a b " with both
    // sides stripped, begin is 2 and lastEnd stops at 5, giving "a b". Text of white space only
    // leaves lastEnd at begin and yields an empty string.
    if (trailing) {
        // Scan forward, remembering where the last non-white code point ended.
        size_t lastEnd = begin;
        for (size_t at = begin; at < end;) {
            char32_t c = util::Utf8::decode(text, at);
            if (!isWhiteSpace(c)) {
                lastEnd = at;
            }
        }
        end = lastEnd;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string PlaceholderFunctions::upperCase(std::string_view text) {
    return mapCodePoints(text, [](char32_t c) {
        return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), caseLocale()));
    });
}

std::string PlaceholderFunctions::lowerCase(std::string_view text) {
    return mapCodePoints(text, [](char32_t c) {
        return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), caseLocale()));
    });
}

bool PlaceholderFunctions::globMatches(std::string_view pattern, std::string_view name) {
    return globAt(pattern, 0, name, 0, 0);
}

std::string PlaceholderFunctions::digest(std::string_view argument) {
    // Only the first two commas separate, so the text may hold more: "base64,SHA-256,a,b" digests
    // "a,b". A missing first comma is carried into `second`, and one test covers both cases.
    size_t first = argument.find(',');
    size_t second = first == std::string_view::npos ? first : argument.find(',', first + 1);
    if (second == std::string_view::npos) {
        throw util::InvalidArgumentError("Usage: {{kelpforge-digest:$encoding,$algorithm,$text}}");
    }
    std::string encoding = strip(argument.substr(0, first), true, true);
    std::string algorithm = strip(argument.substr(first + 1, second - first - 1), true, true);
    // White space around the text is removed too and does not enter the digest.
    std::string text = strip(argument.substr(second + 1), true, true);
    // OpenSSL keeps a queue of errors per thread; emptying it first keeps older failures out of
    // the cause reported below.
    ERR_clear_error();
    Digest md(EVP_MD_fetch(nullptr, algorithm.c_str(), nullptr));
    if (!md) {
        throw util::InvalidStateError(
            "Unknown digest algorithm '" + algorithm + "'",
            std::make_exception_ptr(util::InvalidStateError(util::openssl::errors())));
    }
    // Checked after the algorithm, so when both are wrong the algorithm is the one reported.
    if (lowerCase(encoding) != "base64") {
        throw util::InvalidArgumentError("Unknown encoding: '" + encoding + "'");
    }
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), bytes, &size, md.get(), nullptr) != 1) {
        throw util::InvalidStateError(
            "Cannot compute the " + algorithm + " digest",
            std::make_exception_ptr(util::InvalidStateError(util::openssl::errors())));
    }
    // Only the first `size` bytes were written: 32 of the buffer for SHA-256.
    return util::Base64::encode(std::string_view(reinterpret_cast<const char*>(bytes), size));
}

std::string PlaceholderFunctions::isoOffsetDateTime(const logging::CivilTime& time) {
    using logging::DateTimes;
    std::string out;
    DateTimes::appendPadded(out, time.year, 4);
    out += '-';
    DateTimes::appendPadded(out, time.month, 2);
    out += '-';
    DateTimes::appendPadded(out, time.day, 2);
    out += 'T';
    DateTimes::appendPadded(out, time.hour, 2);
    out += ':';
    DateTimes::appendPadded(out, time.minute, 2);
    // A fraction forces the seconds out even when they are zero, as in "10:15:00.120".
    if (time.second != 0 || time.nanos != 0) {
        out += ':';
        DateTimes::appendPadded(out, time.second, 2);
        if (time.nanos != 0) {
            out += '.';
            // Picks the shortest of the three widths that loses nothing: 120000000 ns gives "120",
            // 1500000 gives "001500" and 1500 gives "000001500".
            if (time.nanos % 1000000 == 0) {
                DateTimes::appendPadded(out, time.nanos / 1000000, 3);
            } else if (time.nanos % 1000 == 0) {
                DateTimes::appendPadded(out, time.nanos / 1000, 6);
            } else {
                DateTimes::appendPadded(out, time.nanos, 9);
            }
        }
    }
    if (time.offsetSeconds == 0) {
        out += 'Z';
    } else {
        int32_t offset = time.offsetSeconds;
        out += offset < 0 ? '-' : '+';
        // The sign is already written, so the divisions work on a positive number: -19800 becomes
        // "-05:30".
        offset = offset < 0 ? -offset : offset;
        DateTimes::appendPadded(out, offset / 3600, 2);
        out += ':';
        DateTimes::appendPadded(out, offset / 60 % 60, 2);
        if (offset % 60 != 0) {
            out += ':';
            DateTimes::appendPadded(out, offset % 60, 2);
        }
    }
    return out;
}

namespace {

// These tests use fixed ASCII ranges instead of the locale's character classes, so uriChars()
// refuses bytes above 0x7F unless they are %-escaped.
bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Every character is unreserved, a sub-delimiter, one of `extra`, or a %-escape.
bool uriChars(std::string_view text, std::string_view extra) {
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both hex digits must lie inside the text: "a%20" passes, "a%2" does not.
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
                return false;
            }
            i += 2;
        } else if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// IP-literal: "[" (IPv6address / IPvFuture) "]". IPv6 is checked loosely for its characters and
// shape; the connection itself is the judge of the address.
bool ipLiteral(std::string_view host) {
    // At least three characters means something stands between the brackets, so inner[0] below
    // exists.
    if (host.size() < 3 || host.front() != '[' || host.back() != ']') {
        return false;
    }
    std::string_view inner = host.substr(1, host.size() - 2);
    if (inner[0] == 'v' || inner[0] == 'V') {
        size_t dot = inner.find('.');
        // Needs at least one hex digit between the "v" and the dot, and text after the dot.
        // uriChars() would let %-escapes through, which this form does not allow, hence the
        // separate search for "%".
        return dot != std::string_view::npos && dot > 1 && dot + 1 < inner.size() &&
               std::all_of(inner.begin() + 1, inner.begin() + static_cast<long>(dot), isHex) &&
               uriChars(inner.substr(dot + 1), ":") &&
               inner.substr(dot + 1).find('%') == std::string_view::npos;
    }
    return inner.find(':') != std::string_view::npos &&
           std::all_of(inner.begin(), inner.end(),
                       [](char c) { return isHex(c) || c == ':' || c == '.'; });
}

} // namespace

// Cuts the address from the outside in: fragment, query, scheme, authority, and what remains is
// the path. Every part is checked even though only the host is returned.
std::optional<std::string> PlaceholderFunctions::uriHost(std::string_view address) {
    // The address is not quoted: its user information may hold a password.
    auto invalid = [](const std::string& why) {
        return util::InvalidArgumentError("Not a URI reference: " + why);
    };
    std::string_view rest = address;
    // The fragment goes first because a "?" after the "#" belongs to it and must not start a
    // query.
    size_t fragment = rest.find('#');
    if (fragment != std::string_view::npos) {
        if (!uriChars(rest.substr(fragment + 1), ":@/?")) {
            throw invalid("bad character in the fragment");
        }
        rest = rest.substr(0, fragment);
    }
    size_t query = rest.find('?');
    if (query != std::string_view::npos) {
        if (!uriChars(rest.substr(query + 1), ":@/?")) {
            throw invalid("bad character in the query");
        }
        rest = rest.substr(0, query);
    }
    // A scheme is letters first, then letters, digits, "+", "-", "." up to the first ":" that
    // comes before any "/" (else the text is a relative reference).
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    // Text such as "db:81" without "//" therefore reads as scheme "db" and path "81", and has no
    // host.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        std::string_view scheme = rest.substr(0, colon);
        bool valid = !scheme.empty() && isAlpha(scheme[0]) &&
                     std::all_of(scheme.begin(), scheme.end(), [](char c) {
                         return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
                     });
        if (!valid) {
            throw invalid("bad scheme");
        }
        rest = rest.substr(colon + 1);
    }
    std::optional<std::string> host;
    if (rest.starts_with("//")) {
        rest = rest.substr(2);
        size_t end = rest.find('/');
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        // Splits at the last "@"; an earlier one falls into the user information, where uriChars()
        // refuses it. "u:p@db:81" leaves "db:81".
        size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            if (!uriChars(authority.substr(0, at), ":")) {
                throw invalid("bad character in the user information");
            }
            authority = authority.substr(at + 1);
        }
        std::string_view hostPart = authority;
        // A colon inside brackets belongs to the IP literal: in "[::1]" the last colon comes
        // before the "]", so there is no port, while "[::1]:81" has one. Without brackets a second
        // colon stays in the host part and is refused below.
        size_t portColon = authority.rfind(':');
        if (portColon != std::string_view::npos &&
            (authority.find(']') == std::string_view::npos || portColon > authority.find(']'))) {
            std::string_view port = authority.substr(portColon + 1);
            // An empty port passes, so "db:" gives the host "db".
            if (!std::all_of(port.begin(), port.end(), isDigit)) {
                throw invalid("bad port");
            }
            hostPart = authority.substr(0, portColon);
        }
        if (hostPart.starts_with("[")) {
            if (!ipLiteral(hostPart)) {
                throw invalid("bad IP literal");
            }
        } else if (!uriChars(hostPart, "")) {
            throw invalid("bad character in the host");
        }
        // An authority may be empty, as when the path follows "//" at once; the result is then the
        // same as without an authority.
        if (!hostPart.empty()) {
            host = std::string(hostPart);
        }
    }
    if (!uriChars(rest, ":@/")) {
        throw invalid("bad character in the path");
    }
    return host;
}

// Checks each character before converting, because strtoll alone would skip leading blanks and
// stop quietly at the first bad character: " 5" and "5x" are refused here. An empty text or a lone
// sign fails too, having no digit.
long long PlaceholderFunctions::parseCount(std::string_view text) {
    std::string digits(text);
    size_t at = !digits.empty() && (digits[0] == '-' || digits[0] == '+') ? 1 : 0;
    bool decimal = at < digits.size();
    for (size_t i = at; i < digits.size(); ++i) {
        decimal &= digits[i] >= '0' && digits[i] <= '9';
    }
    // strtoll sets errno only on failure, so an old ERANGE must be cleared before it can signal a
    // value outside long long.
    errno = 0;
    long long value = decimal ? std::strtoll(digits.c_str(), nullptr, 10) : 0;
    if (!decimal || errno == ERANGE) {
        throw util::InvalidArgumentError("For input string: \"" + digits + "\"");
    }
    return value;
}

} // namespace kelpforge::core::lang::placeholder
