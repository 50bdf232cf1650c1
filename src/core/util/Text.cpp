/*
 * Trims, compares, splits, joins and escapes text byte by byte. Letter case covers ASCII alone,
 * whatever the locale, so the bytes of multi-byte UTF-8 characters pass through case changes as
 * they are. Results are new strings, except the trimmed view, which points into the caller's text
 * and must not outlive it. Escaping first tests eight bytes at once and reads singly only where a
 * control may be; DNS labels build on the lower-casing here and on the shared name hash.
 */
#include "core/util/Text.hpp"

#include "core/util/Hashing.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kelpforge::core::util::text {

namespace {

constexpr std::string_view kWhitespace = " \t\n\v\f\r";

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

template <class Blank>
std::string trimmed(std::string_view text, Blank blank) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && blank(text[begin])) {
        ++begin;
    }
    while (end > begin && blank(text[end - 1])) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

} // namespace

// Cuts every byte up to and including the space, so NUL and other control characters go too. The
// unsigned cast keeps UTF-8 bytes from 0x80 up from counting as negative, and so as blank, where
// char is signed.
std::string_view trimView(std::string_view text) {
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string trim(std::string_view text) {
    return std::string(trimView(text));
}

// Narrower than trim: just the six listed characters go, so a NUL or an escape character at an end
// stays.
std::string trimWhitespace(std::string_view text) {
    return trimmed(text, [](char c) { return kWhitespace.find(c) != std::string_view::npos; });
}

std::string trimStart(std::string_view text, std::string_view characters) {
    size_t begin = text.find_first_not_of(characters);
    return begin == std::string_view::npos ? std::string() : std::string(text.substr(begin));
}

std::string trimEnd(std::string_view text, std::string_view characters) {
    size_t last = text.find_last_not_of(characters);
    return last == std::string_view::npos ? std::string() : std::string(text.substr(0, last + 1));
}

// Empty text is blank. The separators 0x1C to 0x1F count as blank, but NUL does not, although trim
// removes it.
bool isBlank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == ' ' || (u >= 0x09 && u <= 0x0D) || (u >= 0x1C && u <= 0x1F);
    });
}

char toLower(char c) {
    return lower(c);
}

char toUpper(char c) {
    return upper(c);
}

std::string toLower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

std::string toUpper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), upper);
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// Empty pieces at the end are dropped, those at the start or between others kept: ",a,,b,," gives
// "", "a", "", "b". Text of separators alone gives no pieces, while empty text gives one empty
// piece.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    if (text.empty()) {
        pieces.emplace_back();
        return pieces;
    }
    size_t start = 0;
    while (true) {
        size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            break;
        }
        pieces.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
    while (!pieces.empty() && pieces.back().empty()) {
        pieces.pop_back();
    }
    return pieces;
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
    // The exact final size, so the appends need one allocation; the empty case is apart because
    // size() - 1 would wrap around.
    std::size_t size = pieces.empty() ? 0 : separator.size() * (pieces.size() - 1);
    for (const auto& piece : pieces) {
        size += piece.size();
    }
    std::string out;
    out.reserve(size);
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += pieces[i];
    }
    return out;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (true) {
        size_t found = text.find(from, at);
        if (found == std::string_view::npos) {
            out.append(text.substr(at));
            return out;
        }
        out.append(text.substr(at, found - at));
        out.append(to);
        // The search goes on behind the match in the input, so inserted text is never searched
        // again: "aa" to "a" turns "aaaa" into "aa".
        at = found + from.size();
    }
}

// An empty piece is found in any text; an empty list finds nothing.
bool containsAny(std::string_view text, const std::vector<std::string>& pieces) {
    return std::any_of(pieces.begin(), pieces.end(), [text](const std::string& piece) {
        return text.find(piece) != std::string_view::npos;
    });
}

namespace {

// The length of the control character at `at` (1 for C0 and DEL, 2 for a C1 control in UTF-8),
// 0 when there is none there.
size_t controlAt(std::string_view text, size_t at, bool keepLineEnds) {
    auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x20) {
        // Tabs always stay, line feeds on request; a carriage return is escaped either way.
        return c == '\t' || (c == '\n' && keepLineEnds) ? 0 : 1;
    }
    if (c == 0x7F) {
        return 1;
    }
    // C1 controls are the pairs C2 80 to C2 9F; C2 A0, a no-break space, is ordinary text.
    if (c == 0xC2 && at + 1 < text.size()) {
        auto next = static_cast<unsigned char>(text[at + 1]);
        return next >= 0x80 && next <= 0x9F ? 2 : 0;
    }
    return 0;
}

// True when none of the 8 bytes at `at` can begin a control character (below 0x20, DEL, or the
// 0xC2 lead byte of a C1 control): every console line passes here, so clean text is skipped a
// word at a time.
bool plainWord(std::string_view text, size_t at) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    uint64_t word = 0;
    // The copy allows any alignment, and byte order is irrelevant because the tests ask only
    // whether some byte matches.
    std::memcpy(&word, text.data() + at, sizeof word);
    // Subtracting 1 from a zero byte borrows and sets its top bit, while ~v rules out bytes that
    // had it set already. A borrow can mark a neighbouring byte falsely, but only after a real
    // hit, so the yes-or-no answer holds. XOR with a repeated byte turns each match into zero.
    auto hasZero = [&](uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
    bool below = ((word - kOnes * 0x20) & ~word & kHighs) != 0;
    return !below && !hasZero(word ^ (kOnes * 0x7F)) && !hasZero(word ^ (kOnes * 0xC2));
}

} // namespace

void appendEscapedControls(std::string& out, std::string_view text, bool keepLineEnds) {
    static constexpr std::string_view kHex = "0123456789ABCDEF";
    // Start of the text not yet copied; clean runs are appended in one piece, at the next control
    // or at the end.
    size_t plain = 0;
    for (size_t at = 0; at < text.size();) {
        if (at + 8 <= text.size() && plainWord(text, at)) {
            at += 8;
            continue;
        }
        // A word that may hold one is read byte by byte, once.
        for (size_t end = std::min(at + 8, text.size()); at < end;) {
            size_t length = controlAt(text, at, keepLineEnds);
            if (length == 0) {
                ++at;
                continue;
            }
            out.append(text.substr(plain, at - plain));
            auto code = static_cast<unsigned char>(length == 1 ? text[at] : text[at + 1]);
            out += "\\u00";
            out += kHex[code >> 4U];
            out += kHex[code & 0xFU];
            // A pair that begins on the last byte of the eight moves one past them, and the outer
            // loop resumes there.
            at += length;
            plain = at;
        }
    }
    out.append(text.substr(plain));
}

std::string escapeControls(std::string_view text, bool keepLineEnds) {
    std::string out;
    out.reserve(text.size());
    appendEscapedControls(out, text, keepLineEnds);
    return out;
}

// Each run of characters other than ASCII letters and digits becomes one dash, and none is put at
// the start, so only the end needs trimming: " My App!" gives "my-app". The label is empty when
// the text has no such letter or digit.
std::string toDnsLabel(std::string_view text, size_t limit) {
    auto trimDashes = [](std::string& label) {
        while (!label.empty() && label.back() == '-') {
            label.pop_back();
        }
    };
    std::string label;
    for (char c : text) {
        char lower = toLower(c);
        if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) {
            label.push_back(lower);
        } else if (!label.empty() && label.back() != '-') {
            label.push_back('-');
        }
    }
    trimDashes(label);
    if (label.size() <= limit) {
        return label;
    }
    // Hashes the original text, so texts that share the same cut label still get different endings
    // unless their hashes collide.
    std::string suffix = "-" + hashing::cutNameSuffix(text);
    // The suffix takes 9 characters, so a limit of 63 keeps 54 of the label. A limit of 9 or less
    // leaves no room for it, and the label is merely cut.
    label.resize(limit > suffix.size() ? limit - suffix.size() : limit);
    // The cut may fall just behind a dash, which would double up with the suffix's own or end the
    // label.
    trimDashes(label);
    return limit > suffix.size() ? label + suffix : label;
}

} // namespace kelpforge::core::util::text
