#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::logging {

// Small text helpers of the formatters and the configuration readers.
class Texts {
public:
    Texts() = delete;
    // Without leading and trailing characters up to U+0020 (blanks and control characters).
    static std::string trimmed(std::string_view text);
    static std::string lowerCase(std::string_view text);
    static bool equalsIgnoreCase(std::string_view a, std::string_view b);
    // Pieces between separators; empty pieces at the end are dropped, but an empty text gives
    // one empty piece.
    static std::vector<std::string> split(std::string_view text, char separator);
};

} // namespace kelpforge::logging
