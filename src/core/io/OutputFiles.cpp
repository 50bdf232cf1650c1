/*
 * Turns a target into an open folder plus a plain name, then lets replaceIn write a temporary file
 * there and rename it into place. OutputFiles::write gets there by resolving links itself, and
 * branches off to writeInto for standard streams and files that are not regular. OutputFolder
 * keeps its root folder open for its lifetime, and openFolder walks down from it one component at
 * a time. Content passes through writeAll, whose error number the callers here turn into
 * exceptions.
 */
#include "core/io/OutputFiles.hpp"

#include "core/util/Errors.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace kelpforge::core::io {

namespace fs = std::filesystem;

namespace {

// Links resolved before a target counts as a loop (the kernel's own limit).
constexpr int kMaxLinks = 40;

// Takes the error number as an argument, so that a clean-up call made before it, such as the
// unlinkat in replaceIn, cannot change the reason reported.
[[noreturn]] void failWrite(const fs::path& shown, int error) {
    throw util::InvalidStateError("Can't write '" + shown.string() + "'",
                                  std::make_exception_ptr(util::IoError(std::strerror(error))));
}

[[noreturn]] void failCreate(const fs::path& shown, int error) {
    throw util::InvalidStateError("Can't create '" + shown.string() + "'",
                                  std::make_exception_ptr(util::IoError(std::strerror(error))));
}

// Owns one descriptor and closes it at the end of the scope, so that a throw on the way does not
// leave it open. A negative number stands for none.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Gives the descriptor up to the caller.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    // Closes now, giving close's error (0 when none).
    int close() {
        // Cleared before the system call, so that the destructor does not close the same number
        // again even when close reports an error.
        int fd = fd_;
        fd_ = -1;
        return fd >= 0 && ::close(fd) != 0 ? errno : 0;
    }

private:
    int fd_;
};

// Gives 16 hex digits. When getrandom cannot deliver at once, the process id fills the high half
// and a counter the low one: process 4660 with counter 1 gives 0000123400000001. A clash does no
// harm, since replaceIn tries again with another suffix.
std::string randomSuffix() {
    static std::atomic<unsigned> counter{0};
    unsigned long long bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        bits = (static_cast<unsigned long long>(::getpid()) << 32U) ^ counter.fetch_add(1);
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", bits);
    return text;
}

// Writes `name` in the folder `folder` through a temporary file created there exclusively (never
// through a link) and renamed over the name: whatever stood there (a file, a link, a FIFO) is
// replaced, a folder is refused by the rename.
void replaceIn(int folder, const std::string& name, std::string_view content, mode_t mode,
               const fs::path& shown) {
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        temporary = "." + name + "." + randomSuffix() + ".part";
        fd = ::openat(folder, temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        // Only a name already taken is worth another attempt; after 16 of them the write fails
        // with EEXIST.
        if (fd < 0 && errno != EEXIST) {
            failWrite(shown, errno);
        }
    }
    if (fd < 0) {
        failWrite(shown, EEXIST);
    }
    Descriptor file(fd);
    // The mode given to openat is reduced by the umask, while fchmod sets the old file's bits
    // exactly. A link at the name does not count as regular here, so the bits of the file it
    // points to are not taken over.
    struct stat existing {};
    if (::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(existing.st_mode)) {
        ::fchmod(file.get(), existing.st_mode & 07777);
    }
    int error = writeAll(file.get(), content);
    // close can still report a failed write, so it comes before the rename: on an error the old
    // file stays in place and only the temporary one is removed.
    if (error == 0) {
        error = file.close();
    }
    if (error == 0 && ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlinkat(folder, temporary.c_str(), 0);
        failWrite(shown, error);
    }
}

// Writes into a file that is not replaced: a FIFO, a device, a standard stream.
void writeInto(int fd, std::string_view content, const fs::path& shown) {
    int error = writeAll(fd, content);
    if (error != 0) {
        failWrite(shown, error);
    }
}

// Device and inode together identify a file, whatever path led to it.
bool sameFile(const struct stat& a, int fd) {
    struct stat b {};
    return ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Where a link points, relative to the folder that holds it.
fs::path linkTarget(const fs::path& link) {
    std::string buffer(4096, '\0');
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    // readlink cuts a long target without saying so, so a result that fills the whole buffer is
    // refused rather than followed.
    if (n < 0 || static_cast<size_t>(n) >= buffer.size()) {
        failWrite(link, n < 0 ? errno : ENAMETOOLONG);
    }
    buffer.resize(static_cast<size_t>(n));
    fs::path target(buffer);
    return target.is_absolute() ? target : link.parent_path() / target;
}

// Judges the text alone, without touching the disk: "a/b.txt" passes, while "/a", "a/../b" and
// "a/" are refused, the last because it ends without a filename.
bool inside(const fs::path& relative) {
    if (relative.empty() || relative.has_root_name() || relative.has_root_directory() ||
        !relative.has_filename()) {
        return false;
    }
    for (const auto& part : relative) {
        if (part == "..") {
            return false;
        }
    }
    return true;
}

} // namespace

void OutputFiles::write(const fs::path& target, std::string_view content, mode_t mode) {
    fs::path resolved = target;
    // Each round resolves one link. stat looks through links, so streams, folders and special
    // files are settled at once; lstat then tells whether the name itself is a link. A dangling
    // link fails stat but is still resolved, so the file it names gets created.
    for (int links = 0;; ++links) {
        struct stat followed {};
        if (::stat(resolved.c_str(), &followed) == 0) {
            // A standard stream handed over by name (/dev/stdout, or a redirection into a
            // file): written where the stream stands, as the shell set it up.
            for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
                if (sameFile(followed, stream)) {
                    writeInto(stream, content, target);
                    return;
                }
            }
            if (S_ISDIR(followed.st_mode)) {
                failWrite(target, EISDIR);
            }
            if (!S_ISREG(followed.st_mode)) {
                // O_NOCTTY keeps a terminal from becoming the controlling one. Opening a FIFO
                // waits here until a reader has it open.
                Descriptor fd(::open(resolved.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
                if (fd.get() < 0) {
                    failWrite(target, errno);
                }
                writeInto(fd.get(), content, target);
                int error = fd.close();
                if (error != 0) {
                    failWrite(target, error);
                }
                return;
            }
        }
        struct stat own {};
        if (::lstat(resolved.c_str(), &own) != 0 || !S_ISLNK(own.st_mode)) {
            break;
        }
        // The count starts at 0, so 40 links are resolved and the next one fails.
        if (links == kMaxLinks) {
            failWrite(target, ELOOP);
        }
        resolved = linkTarget(resolved).lexically_normal();
    }
    // A bare name such as "out.txt" has an empty parent path, which cannot be opened, so the
    // working folder stands in.
    fs::path folder = resolved.parent_path().empty() ? fs::path(".") : resolved.parent_path();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        failWrite(target, error.value());
    }
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        failWrite(target, errno);
    }
    replaceIn(fd.get(), resolved.filename().string(), content, mode, target);
}

OutputFolder::OutputFolder(fs::path folder) : path_(std::move(folder)) {
    std::error_code error;
    fs::create_directories(path_, error);
    if (error) {
        failCreate(path_, error.value());
    }
    // Later writes start from this descriptor, so they reach the same folder even if its path is
    // renamed or replaced meanwhile.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        failCreate(path_, errno);
    }
}

OutputFolder::~OutputFolder() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Walks on a duplicate, so that fd_ stays open while holder moves down. For "a/b" it opens a under
// the root, then b under a, closing each level once the next is open. An empty path gives the
// duplicate of the root itself.
int OutputFolder::openFolder(const fs::path& relative, const fs::path& shown) const {
    int current = ::dup(fd_);
    if (current < 0) {
        failCreate(shown, errno);
    }
    Descriptor holder(current);
    for (const auto& part : relative) {
        if (part.empty() || part == ".") {
            continue;
        }
        const char* name = part.c_str();
        int next = -1;
        // Another process may act between these calls, so each change is followed by a new open. A
        // missing folder takes two rounds; a link takes three: unlink, create, open.
        for (int attempt = 0; next < 0 && attempt < 4; ++attempt) {
            next = ::openat(holder.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next >= 0) {
                break;
            }
            // Saved because fstatat may overwrite errno. ENOTDIR can mean a link or a plain file,
            // and only a link may be removed, so fstatat tells them apart.
            int error = errno;
            struct stat own {};
            if (error == ENOENT) {
                if (::mkdirat(holder.get(), name, 0755) != 0 && errno != EEXIST) {
                    failCreate(shown, errno);
                }
            } else if ((error == ELOOP || error == ENOTDIR) &&
                       ::fstatat(holder.get(), name, &own, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISLNK(own.st_mode)) {
                // A link planted where a folder belongs: the folder takes its place.
                if (::unlinkat(holder.get(), name, 0) != 0) {
                    failCreate(shown, errno);
                }
            } else {
                failCreate(shown, error);
            }
        }
        if (next < 0) {
            failCreate(shown, ELOOP);
        }
        holder.reset(next);
    }
    return holder.release();
}

void OutputFolder::createFolder(const fs::path& relative) const {
    if (!inside(relative)) {
        throw util::InvalidArgumentError(
            "'" + relative.string() + "' does not name a folder inside '" + path_.string() + "'");
    }
    // Opening creates the folder on the way; the descriptor is not needed further and closes at
    // once.
    Descriptor fd(openFolder(relative, path_ / relative));
}

void OutputFolder::write(const fs::path& relative, std::string_view content, mode_t mode) const {
    if (!inside(relative)) {
        throw util::InvalidArgumentError("'" + relative.string() +
                                         "' does not name a file inside '" + path_.string() + "'");
    }
    const fs::path shown = path_ / relative;
    Descriptor folder(openFolder(relative.parent_path(), shown));
    replaceIn(folder.get(), relative.filename().string(), content, mode, shown);
}

int writeAll(int fd, std::string_view content) {
    size_t written = 0;
    while (written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write that returns 0 makes no progress and would keep the loop running, so it counts
        // as EIO.
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        written += static_cast<size_t>(n);
    }
    return 0;
}

} // namespace kelpforge::core::io
