#pragma once

#include <string_view>

namespace kelpforge::core::configuration {

// The conventional default of options that have no value: a text no user would give, so an
// option can tell "not set" from any value, the empty text included.
inline constexpr std::string_view kUnset = "<unset>";

} // namespace kelpforge::core::configuration
