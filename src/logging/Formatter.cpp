/*
 * Puts a record's parameters into its message. Cheap tests come first and return the message as it
 * stands; only a message with parameters and a digit right after a brace is scanned, and a failed
 * scan falls back to the same unchanged text.
 */
#include "logging/Formatter.hpp"

#include <cctype>

namespace kelpforge::logging {
namespace {

// Applies message-format slots; nullopt when the pattern is malformed.
std::optional<std::string> substitute(const std::string& pattern,
                                      const std::vector<std::string>& parameters) {
    std::string out;
    out.reserve(pattern.size());
    bool quoted = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\'') {
            if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
                out += '\'';
                ++i;
            } else {
                quoted = !quoted;
            }
            continue;
        }
        if (quoted || c != '{') {
            // A closing brace outside quotes has no partner and spoils the whole pattern. A quote
            // left open does not: the rest is then literal.
            if (!quoted && c == '}') {
                return std::nullopt;
            }
            out += c;
            continue;
        }
        size_t close = pattern.find('}', i + 1);
        if (close == std::string::npos) {
            return std::nullopt;
        }
        std::string slot = pattern.substr(i + 1, close - i - 1);
        // Only the part before a comma counts, so {0,number} is plain slot 0.
        std::string index = slot.substr(0, slot.find(','));
        while (!index.empty() && std::isspace(static_cast<unsigned char>(index.back()))) {
            index.pop_back();
        }
        size_t first = 0;
        while (first < index.size() && std::isspace(static_cast<unsigned char>(index[first]))) {
            ++first;
        }
        index = index.substr(first);
        // Nine digits at most keep std::stoul from overflowing.
        if (index.empty() || index.size() > 9) {
            return std::nullopt;
        }
        for (char digit : index) {
            if (!std::isdigit(static_cast<unsigned char>(digit))) {
                return std::nullopt;
            }
        }
        size_t n = std::stoul(index);
        if (n < parameters.size()) {
            out += parameters[n];
        } else {
            // A slot without a parameter stays visible: with two parameters, { 7 } comes out as
            // {7}.
            out += "{" + index + "}";
        }
        i = close;
    }
    return out;
}

} // namespace

std::optional<std::string> Formatter::formatMessage(const LogRecord& record) {
    const auto& message = record.getMessage();
    if (!message) {
        return std::nullopt;
    }
    const auto& parameters = record.getParameters();
    if (!parameters || parameters->empty()) {
        return message;
    }
    // Without such a slot, apostrophes are not treated as quotes either, so "don't" keeps its own.
    bool hasSlot = false;
    for (size_t i = 0; i + 1 < message->size(); ++i) {
        if ((*message)[i] == '{' && std::isdigit(static_cast<unsigned char>((*message)[i + 1]))) {
            hasSlot = true;
            break;
        }
    }
    if (!hasSlot) {
        return message;
    }
    try {
        auto result = substitute(*message, *parameters);
        return result ? result : message;
    } catch (...) {
        return message;
    }
}

} // namespace kelpforge::logging
