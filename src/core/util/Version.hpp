#pragma once

#include <string_view>

namespace kelpforge::core::util {

// The tool's own version: what `version` shows and what manifest requirements are checked against.
inline constexpr std::string_view kKelpforgeVersion = "1.0.25";

} // namespace kelpforge::core::util
