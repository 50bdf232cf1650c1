#pragma once

#include <string>
#include <string_view>
#include <vector>

// The program's text helpers, one home for every subsystem (logging included). Case rules are
// ASCII only: keys, header names, schemes and markers are ASCII, and a locale must not change them.
namespace kelpforge::core::lang::text {

// Without leading and trailing characters up to U+0020 (blanks and control characters).
std::string trim(std::string_view text);
// The same, as a view into `text` (no copy).
std::string_view trimView(std::string_view text);
// Without leading and trailing white space (blank, tab, line feed, vertical tab, form feed,
// return).
std::string trimWhitespace(std::string_view text);
// Without the leading (trailing) characters that are among `characters`.
std::string trimStart(std::string_view text, std::string_view characters);
std::string trimEnd(std::string_view text, std::string_view characters);
// Whether the text holds white space only (or nothing).
bool isBlank(std::string_view text);

std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);

// The pieces between separators, empty pieces at the end dropped; an empty text gives one empty
// piece, a text of separators only gives none.
std::vector<std::string> split(std::string_view text, char separator);
std::string join(const std::vector<std::string>& pieces, std::string_view separator);

// Every occurrence of `from` (not empty), left to right, replaced by `to`; what a replacement
// brings in is not searched again.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);
// Whether any of the pieces stands somewhere in the text.
bool containsAny(std::string_view text, const std::vector<std::string>& pieces);

} // namespace kelpforge::core::lang::text
