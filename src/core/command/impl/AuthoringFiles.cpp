#include "core/command/impl/AuthoringFiles.hpp"

#include "core/lang/Errors.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelpforge::core::command::impl {

namespace fs = std::filesystem;

namespace {

lang::IoError ioError(const fs::path& path, int error) {
    return lang::IoError(path.string() + ": " + std::strerror(error));
}

// Closes the descriptor and removes the temporary file unless the write went through.
class TemporaryFile {
public:
    TemporaryFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!kept_) {
            ::unlink(path_.c_str());
        }
    }

    int fd() const { return fd_; }
    const fs::path& path() const { return path_; }

    void write(std::string_view content) {
        size_t written = 0;
        while (written < content.size()) {
            ssize_t n = ::write(fd_, content.data() + written, content.size() - written);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                throw ioError(path_, n < 0 ? errno : EIO);
            }
            written += static_cast<size_t>(n);
        }
        if (::fsync(fd_) != 0) {
            throw ioError(path_, errno);
        }
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            throw ioError(path_, errno);
        }
    }

    // The file now has its final name (or was linked to it): nothing to remove.
    void keep() { kept_ = true; }

private:
    fs::path path_;
    int fd_;
    bool kept_ = false;
};

// A new file beside the target, under a name no other writer uses.
TemporaryFile temporaryBeside(const fs::path& target, mode_t mode) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0;; ++attempt) {
        fs::path path = target;
        path.replace_filename("." + target.filename().string() + ".tmp-" +
                              std::to_string(::getpid()) + "-" + std::to_string(counter++));
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            return TemporaryFile(path, fd);
        }
        if (errno != EEXIST || attempt > 100) {
            throw ioError(path, errno);
        }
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
    TemporaryFile temporary = temporaryBeside(target, 0666);
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        ::fchmod(temporary.fd(), existing.st_mode & 07777);
    }
    temporary.write(content);
    if (::rename(temporary.path().c_str(), target.c_str()) != 0) {
        throw ioError(target, errno);
    }
    temporary.keep();
}

void AuthoringFiles::createExclusive(const fs::path& target, std::string_view content,
                                     mode_t mode) {
    // The content goes to a private temporary file first; link() then gives it the target's name
    // only when that name is free, so the target never exists half-written.
    TemporaryFile temporary = temporaryBeside(target, mode);
    temporary.write(content);
    if (::link(temporary.path().c_str(), target.c_str()) == 0) {
        return; // the temporary name is removed, the target keeps the content
    }
    int failure = errno;
    if (failure == EEXIST) {
        throw ioError(target, failure);
    }
    if (failure != EPERM && failure != ENOTSUP && failure != EXDEV) {
        throw ioError(target, failure);
    }
    // A file system without hard links: an exclusive create, written in place.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        throw ioError(target, errno);
    }
    TemporaryFile direct(target, fd);
    direct.write(content);
    direct.keep();
}

} // namespace kelpforge::core::command::impl
