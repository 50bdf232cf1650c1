/*
 * Builds a zip archive through one libzip handle, archive_, which is null once the archive is
 * closed or has failed. The adding methods run checkOpen, hand libzip the entry, then set its
 * permissions and compression; the other setters find an earlier entry by name through indexOf.
 * When libzip refuses a change, fail discards the whole archive. The archive is written out by
 * close, and a writer destroyed before that discards its work.
 */
#include "core/io/ZipWriter.hpp"

#include "core/util/Errors.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>

namespace kelpforge::core::io {
namespace {

// Stands in for level -1, since libzip takes the level as an unsigned number.
constexpr int kZlibDefaultLevel = 6;

zip_t* handle(void* archive) {
    return static_cast<zip_t*>(archive);
}

} // namespace

// The level is judged first, so an invalid one is an argument error even on a closed archive.
void ZipWriter::checkOpen(int level) const {
    if (!isLevel(level)) {
        throw util::InvalidArgumentError("Invalid compression level " + std::to_string(level) +
                                         ": use -1 (zlib's default) or 0 to 9");
    }
    if (archive_ == nullptr) {
        throw util::IoError("The zip archive " + path_.string() + " is closed");
    }
}

ZipWriter::ZipWriter(const std::filesystem::path& archive) : path_(archive), archive_(nullptr) {
    int error = 0;
    // ZIP_TRUNCATE makes an existing archive start out empty, so its old entries do not carry
    // over.
    archive_ = ::zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive_ == nullptr) {
        zip_error_t details;
        ::zip_error_init_with_code(&details, error);
        // The text belongs to details, so it is copied before zip_error_fini releases it.
        std::string message = ::zip_error_strerror(&details);
        ::zip_error_fini(&details);
        throw util::IoError("Can't write the zip archive " + path_.string() + ": " + message);
    }
}

ZipWriter::~ZipWriter() {
    if (archive_ != nullptr) {
        ::zip_discard(handle(archive_));
    }
}

void ZipWriter::fail(const std::string& what) {
    // The error text belongs to the handle, so the message is built before the discard. Clearing
    // archive_ then keeps the destructor from discarding it twice.
    std::string message = what + ": " + ::zip_strerror(handle(archive_));
    ::zip_discard(handle(archive_));
    archive_ = nullptr;
    throw util::IoError("Can't write the zip archive " + path_.string() + ": " + message);
}

// Takes over data, a zip_source_t; null means that creating it failed, with the reason held by the
// archive. Once zip_file_add succeeds the archive owns the source, so it is freed here only on
// failure.
void ZipWriter::add(const std::string& entry, void* data, int level) {
    auto* source = static_cast<zip_source_t*>(data);
    if (source == nullptr) {
        fail("can't read the data of " + entry);
    }
    zip_int64_t index = ::zip_file_add(handle(archive_), entry.c_str(), source,
                                       ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
        ::zip_source_free(source);
        fail("can't add " + entry);
    }
    setMode(entry, index, S_IFREG | 0644);
    // Level 0 stores the bytes as they are, -1 deflates at level 6, and 1 to 9 deflate at that
    // level.
    int method = level == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
    auto flags = static_cast<zip_uint32_t>(level < 0 ? kZlibDefaultLevel : level);
    if (::zip_set_file_compression(handle(archive_), static_cast<zip_uint64_t>(index), method,
                                   flags) != 0) {
        fail("can't set the compression of " + entry);
    }
}

void ZipWriter::setMode(const std::string& entry, std::int64_t index, std::uint32_t mode) {
    // Without Unix attributes unzip grants 0666 and 0777 less the umask: group and world could
    // then change an extracted recipe.
    constexpr zip_uint32_t kMsDosDirectory = 0x10;
    // The Unix mode sits in the upper 16 bits: a file's 0100644 is 0x81A4 and becomes 0x81A40000,
    // a folder's 040755 becomes 0x41ED0000 and, with the flag below, 0x41ED0010.
    zip_uint32_t attributes = static_cast<zip_uint32_t>(mode) << 16U;
    if (S_ISDIR(mode)) {
        attributes |= kMsDosDirectory;
    }
    if (::zip_file_set_external_attributes(handle(archive_), static_cast<zip_uint64_t>(index), 0,
                                           ZIP_OPSYS_UNIX, attributes) != 0) {
        fail("can't set the permissions of " + entry);
    }
}

void ZipWriter::addFile(const std::string& entry, const std::filesystem::path& source, int level) {
    checkOpen(level);
    // 0 and -1 take the file from its start to its end. libzip reads the data during close(), so
    // the source must stay in place until then.
    add(entry, ::zip_source_file(handle(archive_), source.c_str(), 0, -1), level);
}

void ZipWriter::addBytes(const std::string& entry, std::string bytes, int level) {
    checkOpen(level);
    zip_source_t* source = nullptr;
    // malloc(0) may return null, which the check below would take for a lack of memory, so an
    // empty entry goes without a buffer.
    if (bytes.empty()) {
        source = ::zip_source_buffer(handle(archive_), nullptr, 0, 0);
    } else {
        // libzip frees the copy once the archive is written or discarded.
        void* copy = std::malloc(bytes.size());
        if (copy == nullptr) {
            throw util::IoError("Can't write the zip archive " + path_.string() +
                                ": out of memory");
        }
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result): bytes, not a C string
        std::memcpy(copy, bytes.data(), bytes.size());
        source = ::zip_source_buffer(handle(archive_), copy, bytes.size(), 1);
        // Without a source libzip has not taken the copy over, so it is freed here; add then
        // reports the null source.
        if (source == nullptr) {
            std::free(copy);
        }
    }
    add(entry, source, level);
}

void ZipWriter::addDirectory(const std::string& entry, int level) {
    checkOpen(level);
    // libzip ends a folder's name with "/" when it is missing, so a later look-up by name needs
    // the slash.
    zip_int64_t index = ::zip_dir_add(handle(archive_), entry.c_str(), ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        fail("can't add " + entry);
    }
    setMode(entry, index, S_IFDIR | 0755);
    int method = level == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
    auto flags = static_cast<zip_uint32_t>(level < 0 ? kZlibDefaultLevel : level);
    if (::zip_set_file_compression(handle(archive_), static_cast<zip_uint64_t>(index), method,
                                   flags) != 0) {
        fail("can't set the compression of " + entry);
    }
}

std::uint64_t ZipWriter::indexOf(const std::string& entry) {
    // -1 is a valid level, so this checks only that the archive is open. An unknown name below
    // throws without discarding the archive.
    checkOpen(-1);
    zip_int64_t index = ::zip_name_locate(handle(archive_), entry.c_str(), ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        throw util::IoError("No entry " + entry + " in the zip archive " + path_.string());
    }
    return static_cast<std::uint64_t>(index);
}

void ZipWriter::setExtraField(const std::string& entry, std::uint16_t id, const std::string& data) {
    // The size is passed on as 16 bits, where 65536 would turn into 0.
    if (data.size() > 0xFFFF) {
        throw util::InvalidArgumentError("An extra field holds at most 65535 bytes");
    }
    std::uint64_t index = indexOf(entry);
    const auto* bytes = data.empty() ? nullptr : reinterpret_cast<const zip_uint8_t*>(data.data());
    // ZIP_EXTRA_FIELD_NEW adds a field even when one with the same id exists, so a second call
    // does not replace the first.
    if (::zip_file_extra_field_set(handle(archive_), index, id, ZIP_EXTRA_FIELD_NEW, bytes,
                                   static_cast<zip_uint16_t>(data.size()),
                                   ZIP_FL_LOCAL | ZIP_FL_CENTRAL) != 0) {
        fail("can't set an extra field of " + entry);
    }
}

void ZipWriter::setModificationTime(const std::string& entry, std::time_t time) {
    std::uint64_t index = indexOf(entry);
    if (::zip_file_set_mtime(handle(archive_), index, time, 0) != 0) {
        fail("can't set the time of " + entry);
    }
}

void ZipWriter::close() {
    if (archive_ == nullptr) {
        throw util::IoError("The zip archive " + path_.string() + " is closed");
    }
    // A failed zip_close leaves the handle for fail to discard; a successful one has freed it, so
    // the pointer must be cleared.
    if (::zip_close(handle(archive_)) != 0) {
        fail("can't complete it");
    }
    archive_ = nullptr;
}

} // namespace kelpforge::core::io
