/*
 * Turns properties text into a key/value map. The bytes are checked as UTF-8, cut into logical
 * lines, split into key and value while escapes are still encoded, and only then decoded, so an
 * escaped separator never splits a line. Reading from disk wraps the same path and reports each
 * failure it detects as an InvalidStateError that starts with the file's path.
 */
#include "core/configuration/process/Properties.hpp"

#include "core/util/Errors.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace kelpforge::core::configuration {
namespace {

using util::InvalidArgumentError;
using util::InvalidStateError;

// The white space of the properties format: blank, tab, form feed.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\f';
}

// Splits the text into logical lines: comments and blank lines dropped, continuations joined
// (the leading blanks of a continuation line removed), escapes still encoded.
std::vector<std::string> logicalLines(std::string_view text) {
    std::vector<std::string> lines;
    std::string current;
    bool continuing = false;
    size_t pos = 0;
    // The bound is inclusive so that text ending in a line break gets one last, empty pass; the
    // final step sets pos to size + 1, which ends the loop.
    while (pos <= text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(pos, end - pos);
        size_t next = end;
        if (next < text.size()) {
            // CR LF counts as one break. Taken as two, it would yield an extra empty line, and
            // that would end a continuation too early.
            next +=
                (text[next] == '\r' && next + 1 < text.size() && text[next + 1] == '\n') ? 2 : 1;
        } else {
            next = text.size() + 1;
        }
        pos = next;

        size_t start = 0;
        while (start < line.size() && isSpace(line[start])) {
            ++start;
        }
        line = line.substr(start);
        // Only the start of a logical line can be a comment or be skipped as blank: within a
        // continuation, '#' and '!' are data and an empty line finishes the value.
        if (!continuing) {
            if (line.empty() || line.front() == '#' || line.front() == '!') {
                continue;
            }
        }
        size_t backslashes = 0;
        while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') {
            ++backslashes;
        }
        if (backslashes % 2 == 1) {
            current.append(line.substr(0, line.size() - 1));
            continuing = true;
            continue;
        }
        current.append(line);
        lines.push_back(std::move(current));
        current.clear();
        continuing = false;
    }
    // Reached when the text ends right after a continuation backslash: what was gathered still
    // counts as a line.
    if (continuing && !current.empty()) {
        lines.push_back(std::move(current));
    }
    return lines;
}

// Gives the value of one hex digit in either case, or -1 for any other character.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decodes backslash escapes; \u escapes are UTF-16 units, so surrogate pairs are combined.
std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Zero means no high surrogate is waiting, which is unambiguous because real ones start at
    // 0xD800. One that is not directly followed by a low surrogate becomes U+FFFD.
    char32_t pendingHigh = 0;
    auto flushHigh = [&] {
        if (pendingHigh != 0) {
            Properties::appendUtf8(out, 0xFFFD);
            pendingHigh = 0;
        }
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A backslash with nothing after it is kept as an ordinary character.
        if (c != '\\' || i + 1 >= text.size()) {
            flushHigh();
            out += c;
            continue;
        }
        char e = text[++i];
        if (e == 'u') {
            char32_t unit = 0;
            for (int k = 0; k < 4; ++k) {
                // The bounds test comes first, so an escape cut short by the end of the text fails
                // like one with a wrong digit.
                int v = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
                if (v < 0) {
                    throw InvalidArgumentError("Malformed \\uxxxx encoding.");
                }
                unit = unit * 16 + static_cast<char32_t>(v);
                ++i;
            }
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                flushHigh();
                pendingHigh = unit;
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                if (pendingHigh != 0) {
                    Properties::appendUtf8(out, 0x10000 + ((pendingHigh - 0xD800) << 10) +
                                                    (unit - 0xDC00));
                    pendingHigh = 0;
                } else {
                    Properties::appendUtf8(out, 0xFFFD);
                }
            } else {
                flushHigh();
                Properties::appendUtf8(out, unit);
            }
            continue;
        }
        flushHigh();
        switch (e) {
        case 't':
            out += '\t';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 'f':
            out += '\f';
            break;
        // Any other escaped character stands for itself, which is how \=, \:, \# and an escaped
        // blank lose their special meaning.
        default:
            out += e;
            break;
        }
    }
    flushHigh();
    return out;
}

} // namespace

// Picks the shortest form by range and puts six bits in each trailing byte: 0xE9 becomes 0xC3
// 0xA9. The code point is not checked here, so callers must pass no surrogate and nothing above
// 0x10FFFF.
void Properties::appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool Properties::isUtf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        char32_t cp;
        if ((b & 0xE0) == 0xC0) {
            len = 2;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        // Must precede the loop below, which reads len - 1 bytes past the lead byte.
        if (i + len > bytes.size()) {
            return false;
        }
        for (size_t k = 1; k < len; ++k) {
            auto c = static_cast<unsigned char>(bytes[i + k]);
            if ((c & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        // The bit pattern alone is not enough: 0xC0 0x80 has a valid shape but decodes to 0, which
        // fits in one byte, so it is refused as overlong.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

std::map<std::string, std::string> Properties::parse(std::string_view text) {
    if (!isUtf8(text)) {
        throw InvalidArgumentError("Input is not valid UTF-8");
    }
    std::map<std::string, std::string> result;
    for (const std::string& line : logicalLines(text)) {
        // The key ends at the first unescaped '=', ':' or white space: a\=b=c has the key a=b and
        // the value c.
        size_t keyEnd = 0;
        bool escaped = false;
        while (keyEnd < line.size()) {
            char c = line[keyEnd];
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '=' || c == ':' || isSpace(c)) {
                break;
            }
            ++keyEnd;
        }
        // White space alone can separate, and at most one '=' or ':' is consumed: "a b" gives b,
        // "a = =b" gives =b, and a lone "a" gives an empty value.
        size_t valueStart = keyEnd;
        while (valueStart < line.size() && isSpace(line[valueStart])) {
            ++valueStart;
        }
        if (valueStart < line.size() && (line[valueStart] == '=' || line[valueStart] == ':')) {
            ++valueStart;
            while (valueStart < line.size() && isSpace(line[valueStart])) {
                ++valueStart;
            }
        }
        std::string key = unescape(std::string_view(line).substr(0, keyEnd));
        result[key] = unescape(std::string_view(line).substr(valueStart));
    }
    return result;
}

std::map<std::string, std::string> Properties::readFile(const std::filesystem::path& path) {
    std::error_code ec;
    // Checked first because on Linux opening a directory for reading can succeed and fail only at
    // the read. A missing path is not a directory, so it falls through to the open below.
    if (std::filesystem::is_directory(path, ec)) {
        throw InvalidStateError(path.string() + " (Is a directory)");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw InvalidStateError(path.string() + " (" + std::strerror(errno) + ")");
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // Tests the input stream, not the buffer: an empty file sets the buffer's fail bit, yet it is
    // valid and yields an empty map.
    if (in.bad()) {
        throw InvalidStateError(path.string() + " (read failed)");
    }
    std::string bytes = buffer.str();
    // parse() makes the same check, but testing here gives a message worded for a file.
    if (!isUtf8(bytes)) {
        throw InvalidStateError(path.string() + " (not valid UTF-8 text)");
    }
    try {
        return parse(bytes);
    } catch (const InvalidArgumentError& e) {
        throw InvalidStateError(path.string() + ": " + e.what(), std::current_exception());
    }
}

} // namespace kelpforge::core::configuration
