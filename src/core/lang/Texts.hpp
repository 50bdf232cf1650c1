#pragma once

#include <string_view>

namespace kelpforge::core::lang::texts {

// True when the text holds only white space (the ASCII blanks and controls 0x09-0x0D, 0x1C-0x1F),
// or nothing.
inline bool isBlank(std::string_view text) {
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (!(u == ' ' || (u >= 0x09 && u <= 0x0D) || (u >= 0x1C && u <= 0x1F))) {
            return false;
        }
    }
    return true;
}

} // namespace kelpforge::core::lang::texts
