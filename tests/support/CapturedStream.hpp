/*
 * Lets a test hand out a console stream and read back the bytes written to its descriptor, which
 * is backed by memory instead of a terminal. Including this header also brings in the scoped
 * settings and temporary folder helpers.
 */
#pragma once

#include "logging/ConsoleStream.hpp"
#include "support/ScopedSettings.hpp"
#include "support/TemporaryFolder.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace kelpforge::support {

// A console stream over an in-memory file whose bytes can be read back.
class CapturedStream {
public:
    CapturedStream()
        : fd_(::memfd_create("captured", 0)),
          stream_(std::make_unique<logging::ConsoleStream>(fd_)) {}
    ~CapturedStream() { ::close(fd_); }
    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;

    logging::ConsoleStream& stream() { return *stream_; }
    std::string text() const {
        std::string out;
        char buffer[4096];
        off_t offset = 0;
        ssize_t n = 0;
        // Each call passes its own offset, so text() can be called repeatedly between writes and
        // returns the whole content each time.
        while ((n = ::pread(fd_, buffer, sizeof buffer, offset)) > 0) {
            out.append(buffer, static_cast<size_t>(n));
            offset += n;
        }
        return out;
    }

private:
    // Declared before stream_ because members are initialised in this order and the stream is
    // built from the descriptor.
    int fd_;
    std::unique_ptr<logging::ConsoleStream> stream_;
};

} // namespace kelpforge::support
