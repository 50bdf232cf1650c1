/*
 * Trims, lowers, compares and splits byte strings without keeping state; each result is a fresh
 * copy, so it may outlive the argument.
 */
#include "logging/Texts.hpp"

#include <cctype>

namespace kelpforge::logging {

std::string Texts::trimmed(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is signed
    // and be trimmed as blanks.
    while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') {
        ++begin;
    }
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string Texts::lowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

bool Texts::equalsIgnoreCase(std::string_view a, std::string_view b) {
    return lowerCase(a) == lowerCase(b);
}

std::vector<std::string> Texts::split(std::string_view text, char separator) {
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
    // "a,,b,," ends as "a", "", "b", and "," alone as no pieces; the early return keeps empty text
    // out of this loop.
    while (!pieces.empty() && pieces.back().empty()) {
        pieces.pop_back();
    }
    return pieces;
}

} // namespace kelpforge::logging
