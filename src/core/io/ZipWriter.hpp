#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

namespace kelpforge::core::io {

// Writes a zip archive (PKWARE APPNOTE) through libzip: entries are added, then close() writes
// the archive. libzip writes into a temporary file of its own, created exclusively (mkstemp),
// and renames it onto the path, so a link at the path is replaced, never followed.
//
// Levels: -1 is zlib's default (6; libzip's own default would be 9), 0 stores the entry, 1 to
// 9 deflate at that level.
class ZipWriter {
public:
    // Throws IoError when the archive cannot be started.
    explicit ZipWriter(const std::filesystem::path& archive);
    ~ZipWriter(); // an archive that was not closed is discarded
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Entry names are UTF-8. Throw InvalidArgumentError for a level outside -1..9, IoError
    // otherwise. The file is read when close() runs.
    void addFile(const std::string& entry, const std::filesystem::path& source, int level = -1);
    void addBytes(const std::string& entry, std::string bytes, int level = -1);
    // A directory entry ("name/"), without data.
    void addDirectory(const std::string& entry, int level = -1);
    // Entries are written in the order they were added. These change an added entry: an extra
    // field (in its local and central headers) and its time. Throw IoError.
    void setExtraField(const std::string& entry, std::uint16_t id, const std::string& data);
    void setModificationTime(const std::string& entry, std::time_t time);
    // Writes the archive; throws IoError.
    void close();

    // True for -1 to 9.
    static bool isLevel(int level) { return level >= -1 && level <= 9; }

private:
    void checkOpen(int level) const;
    void add(const std::string& entry, void* source, int level);
    void setMode(const std::string& entry, std::int64_t index, std::uint32_t mode);
    std::uint64_t indexOf(const std::string& entry);
    [[noreturn]] void fail(const std::string& what);

    std::filesystem::path path_;
    void* archive_; // zip_t, kept out of the header
};

} // namespace kelpforge::core::io
