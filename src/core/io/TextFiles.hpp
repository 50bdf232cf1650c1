#pragma once

#include <filesystem>
#include <string_view>

namespace kelpforge::core::io {

// Truncates the file and writes the text in its place (no temporary file beside it). Throws
// InvalidStateError "Can't write '<path>'" caused by an IoError with the system's reason.
void writeText(const std::filesystem::path& target, std::string_view text);

} // namespace kelpforge::core::io
