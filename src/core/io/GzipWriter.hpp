#pragma once

#include <filesystem>
#include <string_view>

namespace kelpforge::core::io {

// Writes one gzip member (RFC 1952) onto an open file descriptor, through zlib with its default
// level and an 8192-byte buffer. The descriptor stays the caller's (the writer works on a
// duplicate), so a TemporaryFile can hand over its own.
class GzipWriter {
public:
    // Throws IoError.
    explicit GzipWriter(int fd);
    ~GzipWriter();
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    void write(std::string_view bytes);
    // Copies a whole file as a stream.
    void writeFile(const std::filesystem::path& source);
    // Ends the member and flushes it; throws IoError when anything was not written.
    void close();

private:
    void* file_; // gzFile, kept out of the header
};

} // namespace kelpforge::core::io
