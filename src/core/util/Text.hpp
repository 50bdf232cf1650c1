#pragma once

#include <string>
#include <string_view>
#include <vector>

// The program's text helpers, one home for every subsystem (logging included). Case rules are
// ASCII only: keys, header names, schemes and markers are ASCII, and a locale must not change them.
namespace kelpforge::core::util::text {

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
// Whether the text holds only white space (blank, 0x09-0x0D, the separators 0x1C-0x1F) or
// nothing.
bool isBlank(std::string_view text);

std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);
char toLower(char c);
char toUpper(char c);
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

// The text as Kubernetes wants an object's name in a label of DNS (RFC 1123): lower case, each
// run of characters other than ASCII letters and digits one "-", none at either end, at most
// `limit` characters. A longer one is cut and ends with "-" and 8 hex digits of the whole text's
// hash, so two long texts that differ only past the cut (a version, say) stay apart. Empty when
// the text holds no letter or digit.
std::string toDnsLabel(std::string_view text, size_t limit = 63);

// Text from a recipe or a server made safe to show: every control character (C0, DEL and the C1
// controls U+0080 to U+009F) is written as its escape \u00XX, so it can neither drive a terminal
// nor rewrite a line. Tabs are kept; line feeds too when `keepLineEnds` (a message that is meant
// to span lines). Other bytes, ill-formed UTF-8 included, pass unchanged.
std::string escapeControls(std::string_view text, bool keepLineEnds = false);
// The same, appended to `out` (a text that holds none is appended as it stands).
void appendEscapedControls(std::string& out, std::string_view text, bool keepLineEnds = false);

} // namespace kelpforge::core::util::text
