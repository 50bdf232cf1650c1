#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kelpforge::core::command::impl {

// Whole-file reads and writes of the authoring commands. A file they write holds either its old
// content or the new one, never a part: a failure (disk full, a signal) leaves no half-written
// file behind. A failure to read or to create is an IoError naming the path and the system's
// reason.
class AuthoringFiles {
public:
    static std::string read(const std::filesystem::path& file);

    // Writes the file as every command writes its outputs (io::OutputFiles: an existing file is
    // replaced whole and keeps its permission bits). Throws InvalidStateError.
    static void replace(const std::filesystem::path& target, std::string_view content);

    // Creates the target with the given content and mode only while no file of that name exists
    // (the test and the creation are one step, so a file that appears meanwhile is never
    // overwritten). Throws an IoError when the name is taken.
    static void createExclusive(const std::filesystem::path& target, std::string_view content,
                                mode_t mode);
};

} // namespace kelpforge::core::command::impl
