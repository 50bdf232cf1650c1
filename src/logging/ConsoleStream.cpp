/*
 * Writes text to a file descriptor, first replacing ill-formed UTF-8 unless the caller asks for
 * raw bytes, and holds the stream's lock until the last byte is out or an error ends the write.
 * The two standard streams are single shared instances, and a process-wide flag records that
 * standard output is kept for data; writing does not consult it, so callers must.
 */
#include "logging/ConsoleStream.hpp"

#include "core/util/Utf8.hpp"

#include <unistd.h>

#include <cerrno>

namespace kelpforge::logging {

void ConsoleStream::write(std::string_view text) {
    // Declared outside the branch because `bytes` may view it until the write ends; valid text is
    // passed on without a copy.
    std::string repaired;
    std::string_view bytes = text;
    if (!core::util::Utf8::isValid(text)) {
        repaired = core::util::Utf8::sanitized(text);
        bytes = repaired;
    }
    writeRaw(bytes);
}

void ConsoleStream::writeRaw(std::string_view bytes) {
    std::lock_guard guard(lock_);
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            failed_.store(true);
            return;
        }
        written += static_cast<size_t>(n);
    }
}

namespace {

std::atomic<bool>& reservedForData() {
    static std::atomic<bool> reserved{false};
    return reserved;
}

} // namespace

void ConsoleStream::reserveStandardOutputForData() {
    reservedForData().store(true);
}

bool ConsoleStream::standardOutputReservedForData() {
    return reservedForData().load();
}

ConsoleStream& ConsoleStream::standardOutput() {
    static ConsoleStream instance(STDOUT_FILENO);
    return instance;
}

ConsoleStream& ConsoleStream::standardError() {
    static ConsoleStream instance(STDERR_FILENO);
    return instance;
}

} // namespace kelpforge::logging
