/*
 * Turns option texts into integers, truth values and lists. Malformed integers throw an error
 * naming the key, whereas the truth tests and the list splitter accept any text.
 */
#include "core/configuration/Conversions.hpp"

#include "core/util/Text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kelpforge::core::configuration::conversions {
namespace {

template <class I>
I toInteger(const std::string& text, const std::string& key, const char* typeName) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') {
        // std::from_chars takes no leading '+', so it is removed here: "+5" gives 5. "+-5" would
        // then pass as -5, so its digits are emptied to have it rejected below.
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') {
            digits = {};
        }
    }
    I value{};
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Comparing end with the end of the text rejects trailing characters such as "12x"; ec covers
    // overflow and texts without a number.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        throw util::InvalidArgumentError("Invalid " + std::string(typeName) + " value '" + text +
                                         "' for key '" + key + "'");
    }
    return value;
}

} // namespace

bool isTrue(std::string_view text) {
    for (std::string_view word : {"TRUE", "1", "YES", "Y", "ON", "JA", "J", "OUI"}) {
        if (util::text::equalsIgnoreCase(text, word)) {
            return true;
        }
    }
    return false;
}

// Not the opposite of isTrue: for "maybe" both return false, which lets a caller tell an unknown
// word from a deliberate no.
bool isKnownFalse(std::string_view text) {
    for (std::string_view word : {"FALSE", "0", "NO", "N", "OFF"}) {
        if (util::text::equalsIgnoreCase(text, word)) {
            return true;
        }
    }
    return false;
}

int32_t toInt32(const std::string& text, const std::string& key) {
    return toInteger<int32_t>(text, key, "integer");
}

int64_t toInt64(const std::string& text, const std::string& key) {
    return toInteger<int64_t>(text, key, "long integer");
}

std::vector<std::string> toList(const std::string& text) {
    std::vector<std::string> items;
    std::string current;
    auto flush = [&] {
        std::string item = util::text::trimWhitespace(current);
        if (!item.empty()) {
            items.push_back(std::move(item));
        }
        current.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // The text a\,b, c,, gives the two items "a,b" and "c". A lone backslash at the very end
        // adds nothing.
        if (c == '\\' && i + 1 < text.size()) {
            current += text[++i];
        } else if (c == ',') {
            flush();
        } else if (c != '\\') {
            current += c;
        }
    }
    // The last item has no comma after it, so it is added here.
    flush();
    return items;
}

} // namespace kelpforge::core::configuration::conversions
