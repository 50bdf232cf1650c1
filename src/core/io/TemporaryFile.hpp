#pragma once

#include <filesystem>
#include <sys/types.h>

namespace kelpforge::core::io {

// A file written under "<target>.part" and renamed onto its target once complete, so that no
// reader ever takes half a file for the whole. The temporary name is created exclusively and
// never through a symbolic link (O_CREAT|O_EXCL|O_NOFOLLOW): a link planted in a shared folder
// is not followed, and a stale temporary file left by an earlier failure is removed and created
// anew rather than written through. Dropped before commit(), it removes what it created.
class TemporaryFile {
public:
    // Throws IoError when the temporary file cannot be created. The mode is given at creation
    // (less the umask), so a file meant for its owner alone is never readable by others.
    explicit TemporaryFile(std::filesystem::path target, mode_t mode = 0644);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Open for writing until commit().
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& target() const { return target_; }

    // Closes the file and renames it onto the target (replacing a file there, never writing
    // through a link there). Throws IoError.
    void commit();

private:
    std::filesystem::path target_;
    std::filesystem::path path_;
    int fd_ = -1;
    bool committed_ = false;
};

} // namespace kelpforge::core::io
