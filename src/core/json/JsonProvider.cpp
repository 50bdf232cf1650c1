/*
 * Reads JSON text into values and writes values back as text. read() first scans for excessive
 * nesting, then parses, and turns the library's exceptions into InvalidArgumentError with a
 * position of its own and a reason from withoutPrefix(), which drops the library's prefix and
 * masks quoted input. readObject() and readArray() add a check of the outermost kind. Compact
 * output is the library's dump(), while pretty() lays out containers itself and leaves scalars to
 * dump().
 */
#include "core/json/JsonProvider.hpp"

namespace kelpforge::core::json {
namespace {

std::string position(std::string_view text, size_t byte) {
    size_t line = 1;
    size_t column = 1;
    for (size_t i = 0; i < byte && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The writers and every consumer walk values recursively, so nesting is bounded when text is read
// and a hostile document cannot exhaust the stack (the YAML reader stops at 64 levels itself).
constexpr int kMaxDepth = 512;

// Where the nesting of the text first passes kMaxDepth, else npos.
size_t tooDeep(std::string_view text) {
    // A flat scan without recursion, run before the parser. Brackets inside strings do not count;
    // 512 open brackets pass and the 513th is reported.
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Skips the escaped character, so that \" does not end the string.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) {
                return i;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return std::string_view::npos;
}

// The library quotes the bad input ("last read: '<token>'", "number overflow parsing '<n>'"),
// which may be a secret of the document: the position and the reason say enough.
std::string withoutExcerpt(std::string reason) {
    static constexpr std::string_view kLastRead = "; last read: '";
    if (size_t at = reason.find(kLastRead); at != std::string::npos) {
        size_t start = at + kLastRead.size();
        // The first opening mark and the last closing mark are taken, so a token that itself
        // contains "'; expected " is masked whole.
        size_t end = reason.rfind("'; expected ");
        if (end == std::string::npos || end < start) {
            // Without an "expected" part the message ends with the token's closing quote, which is
            // kept: "; last read: 'abc'" becomes "; last read: '***'".
            end = reason.size() - 1;
        }
        return reason.substr(0, start) + "***" + reason.substr(end);
    }
    static constexpr std::string_view kOverflow = "number overflow parsing '";
    if (reason.rfind(kOverflow, 0) == 0) {
        return std::string(kOverflow) + "***'";
    }
    return reason;
}

std::string withoutPrefix(const std::string& message) {
    // The library's messages start with "[json.exception.kind.id] "; ours start with the reason.
    auto bracket = message.find("] ");
    std::string reason = bracket == std::string::npos ? message : message.substr(bracket + 2);
    auto at = reason.find(": ");
    if (reason.rfind("parse error at ", 0) == 0 && at != std::string::npos) {
        reason = reason.substr(at + 2);
    }
    return withoutExcerpt(std::move(reason));
}

// The opening bracket goes where the caller stands, and depth indents the closing one; members sit
// one level deeper. {"a":[1]} gives "{\n  "a":[\n    1\n  ]\n}". Empty containers fall to the last
// branch, which writes them as "{}" or "[]".
void pretty(const Json& value, int depth, std::string& out) {
    auto indent = [&out](int level) { out.append(static_cast<size_t>(level) * 2, ' '); };
    if (value.is_object() && !value.empty()) {
        out += "{\n";
        size_t i = 0;
        for (const auto& [key, member] : value.items()) {
            indent(depth + 1);
            // The key goes through dump() to be quoted and escaped, with bytes that are not UTF-8
            // replaced as in values.
            out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
            out += ':';
            pretty(member, depth + 1, out);
            // ++i counts the member just written, so the last one gets no comma.
            out += ++i < value.size() ? ",\n" : "\n";
        }
        indent(depth);
        out += '}';
    } else if (value.is_array() && !value.empty()) {
        out += "[\n";
        for (size_t i = 0; i < value.size(); ++i) {
            indent(depth + 1);
            pretty(value[i], depth + 1, out);
            out += i + 1 < value.size() ? ",\n" : "\n";
        }
        indent(depth);
        out += ']';
    } else {
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

} // namespace

Json JsonProvider::read(std::string_view text) const {
    // Must come before parse(): a value that is already built too deep would overflow the stack of
    // whatever walks it.
    if (size_t at = tooDeep(text); at != std::string_view::npos) {
        throw util::InvalidArgumentError("Invalid JSON at " + position(text, at) +
                                         ": nested deeper than " + std::to_string(kMaxDepth) +
                                         " levels");
    }
    try {
        return Json::parse(text);
    } catch (const Json::parse_error& e) {
        // The library counts bytes from 1, position() from 0.
        throw util::InvalidArgumentError("Invalid JSON at " + position(text, e.byte - 1) + ": " +
                                         withoutPrefix(e.what()));
    } catch (const Json::out_of_range& e) {
        // A number too large for a double ("1e400") is refused by the library without a position.
        throw util::InvalidArgumentError("Invalid JSON: " + withoutPrefix(e.what()));
    }
}

Json JsonProvider::readObject(std::string_view text) const {
    Json value = read(text);
    if (!value.is_object()) {
        throw util::InvalidArgumentError(std::string("Expected a JSON object, got ") +
                                         value.type_name());
    }
    return value;
}

Json JsonProvider::readArray(std::string_view text) const {
    Json value = read(text);
    if (!value.is_array()) {
        throw util::InvalidArgumentError(std::string("Expected a JSON array, got ") +
                                         value.type_name());
    }
    return value;
}

std::string JsonProvider::write(const Json& value) const {
    // An indent of -1 selects the compact form. The replace handler matters: by default dump()
    // throws on a string that is not UTF-8.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string JsonProvider::writePretty(const Json& value) const {
    std::string out;
    pretty(value, 0, out);
    return out;
}

std::string JsonProvider::quote(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters in the test against 0x20.
        auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (u < 0x20) {
                out += "\\u00";
                out += kHex[u >> 4];
                out += kHex[u & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

} // namespace kelpforge::core::json
