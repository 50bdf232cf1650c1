#include "core/command/impl/AuthoringFiles.hpp"

#include "core/io/OutputFiles.hpp"
#include "core/io/TemporaryFile.hpp"
#include "core/util/Errors.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelpforge::core::command::impl {

namespace fs = std::filesystem;

namespace {

util::IoError ioError(const fs::path& path, int error) {
    return util::IoError(path.string() + ": " + std::strerror(error));
}

// Writes everything and flushes it to the disk, so the rename or link that follows publishes a
// complete file.
void writeAll(int fd, const fs::path& path, std::string_view content) {
    if (int error = io::writeAll(fd, content); error != 0) {
        throw ioError(path, error);
    }
    if (::fsync(fd) != 0) {
        throw ioError(path, errno);
    }
}

} // namespace

std::string AuthoringFiles::read(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw ioError(file, errno);
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int failure = errno;
            ::close(fd);
            throw ioError(file, failure);
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

void AuthoringFiles::replace(const fs::path& target, std::string_view content) {
    io::OutputFiles::write(target, content);
}

void AuthoringFiles::createExclusive(const fs::path& target, std::string_view content,
                                     mode_t mode) {
    // The content goes to a temporary file first; link() then gives it the target's name only
    // when that name is free, so the target never exists half-written. The temporary name is
    // removed when `temporary` goes (it is never committed).
    io::TemporaryFile temporary(target, mode);
    writeAll(temporary.fd(), temporary.path(), content);
    if (::link(temporary.path().c_str(), target.c_str()) == 0) {
        return;
    }
    int failure = errno;
    if (failure != EPERM && failure != ENOTSUP && failure != EXDEV) {
        throw ioError(target, failure);
    }
    // A file system without hard links: an exclusive create, written in place and removed again
    // when the write fails.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        throw ioError(target, errno);
    }
    try {
        writeAll(fd, target, content);
    } catch (...) {
        ::close(fd);
        ::unlink(target.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        int closing = errno;
        ::unlink(target.c_str());
        throw ioError(target, closing);
    }
}

} // namespace kelpforge::core::command::impl
