#include "core/io/TemporaryFile.hpp"

#include "core/util/Errors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kelpforge::core::io {
namespace {

int createExclusive(const std::filesystem::path& path, mode_t mode) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
    throw util::IoError(what + " " + path.string() + ": " + std::strerror(errno));
}

} // namespace

TemporaryFile::TemporaryFile(std::filesystem::path target, mode_t mode)
    : target_(std::move(target)), path_(target_.string() + ".part") {
    fd_ = createExclusive(path_, mode);
    if (fd_ < 0 && errno == EEXIST) {
        // Left by a failed run, or planted: unlink removes the name (a link, not what it
        // points to); a second exclusive creation then either wins the name or fails.
        if (::unlink(path_.c_str()) != 0) {
            fail("Can't remove the stale temporary file", path_);
        }
        fd_ = createExclusive(path_, mode);
    }
    if (fd_ < 0) {
        fail("Can't create the temporary file", path_);
    }
}

TemporaryFile::~TemporaryFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!committed_) {
        ::unlink(path_.c_str());
    }
}

void TemporaryFile::commit() {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) {
        fail("Can't write", path_);
    }
    if (std::rename(path_.c_str(), target_.c_str()) != 0) {
        fail("Can't rename the temporary file onto", target_);
    }
    committed_ = true;
}

} // namespace kelpforge::core::io
