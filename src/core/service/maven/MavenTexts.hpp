#pragma once

// The texts the repository readers and the downloads share: addresses and server answers as they
// may stand in a message, and the version keywords that name no version of their own.

#include <string>
#include <string_view>

namespace kelpforge::core::service::maven::texts {

inline constexpr std::string_view kLatest = "LATEST";
inline constexpr std::string_view kLatestSnapshot = "LATEST-SNAPSHOT";

bool isKeyword(std::string_view version);

// An address with its credentials hidden.
std::string redacted(const std::string& url);

// A text from outside as it may stand in a message: control characters written as \xNN, so it
// cannot start a line of its own.
std::string printable(std::string_view text);

} // namespace kelpforge::core::service::maven::texts
