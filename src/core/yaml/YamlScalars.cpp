/*
 * Turns the text of a YAML scalar into a JSON value by testing it against hand-written grammars.
 * Untagged text is routed by its first character: signs, digits and points go to the integer rules
 * and then the floating ones, a few letters to the null and boolean words, and the rest stays a
 * string. Tagged text goes straight to the rule its tag names and throws when that rule refuses
 * it. An empty optional means "not this type", which lets a caller try the next rule. Both number
 * rules share one last step that turns an infinite result back into its text.
 */
#include "core/yaml/YamlScalars.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace kelpforge::core::yaml {
namespace {

using json::Json;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The word in lower case, with a capital first letter, or in upper case.
bool anyCasing(std::string_view text, std::string_view lower) {
    // The word in `lower` must hold only a to z, because the upper-case form is computed by letter
    // arithmetic. For "null" the accepted forms are "null", "Null" and "NULL"; a mix such as
    // "nULL" fails both flags and so stays ordinary text.
    if (text.size() != lower.size()) {
        return false;
    }
    if (text == lower) {
        return true;
    }
    bool capital = true;
    bool upper = true;
    for (size_t i = 0; i < text.size(); ++i) {
        char up = static_cast<char>(lower[i] - 'a' + 'A');
        capital = capital && text[i] == (i == 0 ? up : lower[i]);
        upper = upper && text[i] == up;
    }
    return capital || upper;
}

// Digits of the given base with "_" allowed anywhere after the prefix; at least one digit.
bool digitsOf(std::string_view text, int base) {
    bool any = false;
    for (char c : text) {
        if (c == '_') {
            continue;
        }
        // A character that is no hex digit gets 99, which is above any base used here, so one
        // comparison rejects both foreign characters and digits too high for the base, such as 9
        // in base 8.
        int value = isDigit(c)               ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : 99;
        if (value >= base) {
            return false;
        }
        any = true;
    }
    // Underscores alone do not count as digits, so "0x_" and a bare "0x" are refused.
    return any;
}

std::string withoutUnderscores(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '_') {
            out += c;
        }
    }
    return out;
}

// JSON has no form for infinities: a number too large for a double keeps its text.
std::optional<Json> finiteOrText(std::optional<Json> number, std::string_view text) {
    // Decimal literals of several hundred digits and long base-60 values can overflow a double to
    // infinity; this test catches them after the arithmetic, and the caller's original text, sign
    // and underscores included, is returned.
    if (number && number->is_number_float() && !std::isfinite(number->get<double>())) {
        return Json(std::string(text));
    }
    return number;
}

// A whole number in the base; beyond 64 bits it becomes a floating-point number.
Json wholeNumber(std::string_view digits, int base, bool negative) {
    std::string clean = withoutUnderscores(digits);
    uint64_t value = 0;
    // The digits were checked by the caller, so a failure here means the value needs more than 64
    // bits. 18446744073709551615 still fits; one more goes on to the floating-point loop.
    auto [end, error] = std::from_chars(clean.data(), clean.data() + clean.size(), value, base);
    if (error == std::errc() && end == clean.data() + clean.size()) {
        if (!negative) {
            return value;
        }
        // The magnitude of the lowest signed value is one above INT64_MAX. Subtracting from zero
        // in unsigned arithmetic wraps without overflow, so -9223372036854775808 stays an integer
        // and -9223372036854775809 becomes a double.
        if (value <= static_cast<uint64_t>(INT64_MAX) + 1) {
            return static_cast<int64_t>(0 - value);
        }
    }
    double approximate = 0;
    for (char c : clean) {
        // Setting bit 0x20 folds A-F onto a-f, so one formula covers both cases of hex letters.
        approximate = approximate * base + (isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return negative ? -approximate : approximate;
}

// Base-60 groups after the first, each [0-5]?[0-9].
bool sexagesimalGroups(std::string_view groups) {
    // The text must start at the first colon, since the leading group has looser rules and is
    // checked elsewhere. ":20:30" passes; ":60" fails because a two-digit group may not start
    // above 5, and ":" fails for lack of digits.
    size_t i = 0;
    while (i < groups.size()) {
        if (groups[i] != ':') {
            return false;
        }
        size_t start = ++i;
        while (i < groups.size() && isDigit(groups[i])) {
            ++i;
        }
        size_t length = i - start;
        if (length == 0 || length > 2 || (length == 2 && groups[start] > '5')) {
            return false;
        }
    }
    return true;
}

double sexagesimalValue(std::string_view text) {
    double value = 0;
    double group = 0;
    // Each colon closes a group and shifts the total by one base-60 place. For 190:20:30 the total
    // goes 190, then 190 * 60 + 20 = 11420, and the return adds the last group: 11420 * 60 + 30 =
    // 685230.
    for (char c : text) {
        if (c == ':') {
            value = value * 60 + group;
            group = 0;
        } else if (c != '_') {
            group = group * 10 + (c - '0');
        }
    }
    return value * 60 + group;
}

// [0-9][0-9_]* with at least the leading digit.
size_t digitRun(std::string_view text, size_t from) {
    // Returning `from` itself means no run was found; a leading underscore therefore never starts
    // a number.
    size_t i = from;
    if (i >= text.size() || !isDigit(text[i])) {
        return from;
    }
    while (i < text.size() && (isDigit(text[i]) || text[i] == '_')) {
        ++i;
    }
    return i;
}

} // namespace

bool YamlScalars::isNull(std::string_view text) {
    // Empty text counts as null, which also lets an explicit null tag stand on an empty value.
    return text.empty() || text == "~" || anyCasing(text, "null");
}

std::optional<bool> YamlScalars::boolean(std::string_view text) {
    // The shortest word has two letters and the longest five, so other lengths skip the
    // comparisons; a single "y" or "n" is no boolean.
    if (text.size() < 2 || text.size() > 5) {
        return std::nullopt;
    }
    for (std::string_view word : {"true", "yes", "on"}) {
        if (anyCasing(text, word)) {
            return true;
        }
    }
    for (std::string_view word : {"false", "no", "off"}) {
        if (anyCasing(text, word)) {
            return false;
        }
    }
    return std::nullopt;
}

namespace {

std::optional<Json> integerOf(std::string_view text) {
    bool negative = false;
    std::string_view rest = text;
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
        negative = rest[0] == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty() || !isDigit(rest[0])) {
        return std::nullopt;
    }
    // A leading zero selects the base and never falls through to the decimal or base-60 rules: 010
    // is 8, while 09 and 0:30 are no integers and stay text when untagged.
    if (rest[0] == '0') {
        if (rest.size() == 1) {
            return Json(0);
        }
        if (rest[1] == 'b') {
            return digitsOf(rest.substr(2), 2)
                       ? std::optional(wholeNumber(rest.substr(2), 2, negative))
                       : std::nullopt;
        }
        if (rest[1] == 'x') {
            return digitsOf(rest.substr(2), 16)
                       ? std::optional(wholeNumber(rest.substr(2), 16, negative))
                       : std::nullopt;
        }
        return digitsOf(rest.substr(1), 8) ? std::optional(wholeNumber(rest.substr(1), 8, negative))
                                           : std::nullopt;
    }
    size_t end = digitRun(rest, 0);
    if (end == rest.size()) {
        return wholeNumber(rest, 10, negative);
    }
    // A clock-like plain value is a number under this rule: 12:30 gives 750. In 12:75 the second
    // group is out of range, so it is not an integer.
    if (rest[end] == ':' && sexagesimalGroups(rest.substr(end))) {
        double value = sexagesimalValue(rest);
        // The bound lies just below the largest signed 64-bit value, so the cast cannot overflow;
        // larger totals stay floating-point.
        if (value < 9.2e18) {
            auto whole = static_cast<int64_t>(value);
            return Json(negative ? -whole : whole);
        }
        return Json(negative ? -value : value);
    }
    return std::nullopt;
}

} // namespace

std::optional<Json> YamlScalars::integer(std::string_view text) {
    return finiteOrText(integerOf(text), text);
}

namespace {

std::optional<Json> floatingOf(std::string_view text) {
    bool negative = false;
    std::string_view rest = text;
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
        negative = rest[0] == '-';
        rest.remove_prefix(1);
    }
    // The YAML 1.1 spellings; the point comes first, so "capital first letter" is the I or N.
    if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
        return Json(std::string(text));
    }
    // The size comparison is true only if no sign was stripped, so ".nan" is accepted and "-.nan"
    // is not, whereas the infinities above may carry a sign.
    if (rest.size() == text.size() && (rest == ".nan" || rest == ".NaN" || rest == ".NAN")) {
        return Json(std::string(text));
    }
    if (rest.empty()) {
        return std::nullopt;
    }
    size_t i = digitRun(rest, 0);
    bool hasDigits = i > 0;
    // Base 60 with a fraction: 190:20:30.15
    if (hasDigits && i < rest.size() && rest[i] == ':') {
        size_t dot = rest.find('.', i);
        // The fraction's point is required: without it 190:20:30 is left to the integer rule. Only
        // the groups between the first colon and the point are checked here.
        if (dot == std::string_view::npos || !sexagesimalGroups(rest.substr(i, dot - i))) {
            return std::nullopt;
        }
        for (size_t k = dot + 1; k < rest.size(); ++k) {
            if (!isDigit(rest[k]) && rest[k] != '_') {
                return std::nullopt;
            }
        }
        double whole = sexagesimalValue(rest.substr(0, dot));
        double fraction = 0;
        // The fraction is parsed as its own decimal and added to the base-60 part, so 190:20:30.15
        // gives 685230 + 0.15. An empty fraction, as in "1:30.", reads as zero.
        std::string digits = "0." + withoutUnderscores(rest.substr(dot + 1));
        std::from_chars(digits.data(), digits.data() + digits.size(), fraction);
        double value = whole + fraction;
        return Json(negative ? -value : value);
    }
    bool hasDot = false;
    if (i < rest.size() && rest[i] == '.') {
        hasDot = true;
        size_t fractionStart = ++i;
        while (i < rest.size() && (isDigit(rest[i]) || rest[i] == '_')) {
            ++i;
        }
        // With digits before the point the fraction may be empty, as in "1."; without them it must
        // start with a digit, as in ".5".
        if (!hasDigits && (i == fractionStart || !isDigit(rest[fractionStart]))) {
            return std::nullopt; // "." alone, or "._"
        }
    } else if (!hasDigits) {
        return std::nullopt;
    }
    bool hasExponent = false;
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
        ++i;
        if (i < rest.size() && (rest[i] == '-' || rest[i] == '+')) {
            ++i;
        }
        size_t exponentStart = i;
        while (i < rest.size() && isDigit(rest[i])) {
            ++i;
        }
        if (i == exponentStart) {
            return std::nullopt;
        }
        hasExponent = true;
    }
    // The whole text must be consumed, which refuses 1.2.3 and 2024-01-01. A run of digits with
    // neither point nor exponent is refused too, being an integer; 1e5 passes on its exponent
    // alone.
    if (i != rest.size() || (!hasDot && !hasExponent)) {
        return std::nullopt;
    }
    // std::from_chars knows no underscores and no leading plus, so the sign was taken off earlier
    // and is put back on the result.
    std::string clean = withoutUnderscores(rest);
    if (clean.front() == '.') {
        clean.insert(clean.begin(), '0');
    }
    double value = 0;
    auto [end, error] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
    if (error != std::errc() || !std::isfinite(value)) {
        return Json(std::string(text)); // too large for a JSON number: keep the text
    }
    return Json(negative ? -value : value);
}

} // namespace

// Decimal overflow has already become text by now; the wrapper is needed for the base-60 branch,
// whose arithmetic can reach infinity.
std::optional<Json> YamlScalars::floating(std::string_view text) {
    return finiteOrText(floatingOf(text), text);
}

Json YamlScalars::typePlain(std::string_view text) {
    if (text.empty()) {
        return nullptr;
    }
    char first = text[0];
    if (isDigit(first) || first == '-' || first == '+' || first == '.') {
        if (auto number = integer(text)) {
            return std::move(*number);
        }
        if (auto number = floating(text)) {
            return std::move(*number);
        }
        return std::string(text); // timestamps stay text as well
    }
    switch (first) {
    case '~':
    case 'n':
    case 'N':
        // Words with n can also be booleans, so a failed null test goes on to the boolean rule:
        // "null" ends here, "no" gives false below, and "name" ends as text.
        if (isNull(text)) {
            return nullptr;
        }
        break;
    case 't':
    case 'T':
    case 'f':
    case 'F':
    case 'y':
    case 'Y':
    case 'o':
    case 'O':
        break;
    default:
        return std::string(text);
    }
    if (auto value = boolean(text)) {
        return *value;
    }
    return std::string(text);
}

Json YamlScalars::typeTagged(std::string_view tag, std::string_view text) {
    static constexpr std::string_view kCore = "tag:yaml.org,2002:";
    if (tag.substr(0, kCore.size()) != kCore) {
        return std::string(text); // "!" and application tags: the text as written
    }
    std::string_view name = tag.substr(kCore.size());
    // Built lazily, so the message costs nothing when the value fits its tag.
    auto mismatch = [&]() -> util::InvalidArgumentError {
        return util::InvalidArgumentError("The value '" + std::string(text) +
                                          "' is not a valid !!" + std::string(name));
    };
    if (name == "null") {
        if (!isNull(text)) {
            throw mismatch();
        }
        return nullptr;
    }
    if (name == "bool") {
        if (auto value = boolean(text)) {
            return *value;
        }
        throw mismatch();
    }
    if (name == "int") {
        if (auto value = integer(text)) {
            return std::move(*value);
        }
        throw mismatch();
    }
    if (name == "float") {
        if (auto value = floating(text)) {
            return std::move(*value);
        }
        // The float tag also accepts integer spellings and widens them: 3 becomes 3.0 and 0x1F
        // becomes 31.0. A result that is no integer, such as a value beyond 64 bits, is already a
        // double or text and passes unchanged.
        if (auto value = integer(text)) {
            return value->is_number_integer() ? Json(value->get<double>()) : std::move(*value);
        }
        throw mismatch();
    }
    return std::string(text); // str, timestamp, binary and the rest
}

} // namespace kelpforge::core::yaml
