/*
 * Writes text to a file through a stream and turns a failed open, write or close into one
 * exception.
 */
#include "core/io/TextFiles.hpp"

#include "core/lang/Errors.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace kelpforge::core::io {

void writeText(const std::filesystem::path& target, std::string_view text) {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (out) {
        out << text;
        // Closing flushes the buffer, so a late write error still shows in the check below.
        out.close();
    }
    if (!out) {
        int error = errno;
        throw lang::InvalidStateError(
            "Can't write '" + target.string() + "'",
            std::make_exception_ptr(lang::IoError(std::strerror(error != 0 ? error : EIO))));
    }
}

} // namespace kelpforge::core::io
