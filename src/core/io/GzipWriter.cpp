/*
 * Compresses bytes into a gzip stream through a zlib handle on a duplicate of the caller's
 * descriptor. write is the one path into zlib, and writeFile feeds it a file in blocks. Call close
 * to learn whether the stream was completed: the destructor finishes it too, but drops the result.
 */
#include "core/io/GzipWriter.hpp"

#include "core/util/Errors.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace kelpforge::core::io {
namespace {

gzFile handle(void* file) {
    return static_cast<gzFile>(file);
}

} // namespace

GzipWriter::GzipWriter(int fd) : file_(nullptr) {
    int own = ::dup(fd);
    if (own < 0) {
        throw util::IoError(std::string("Can't write the gzip stream: ") + std::strerror(errno));
    }
    file_ = ::gzdopen(own, "wb");
    // gzdopen takes the descriptor over only when it succeeds, so after a failure the duplicate is
    // still ours to close.
    if (file_ == nullptr) {
        ::close(own);
        throw util::IoError("Can't write the gzip stream: out of memory");
    }
    ::gzbuffer(handle(file_), 8192);
}

GzipWriter::~GzipWriter() {
    if (file_ != nullptr) {
        ::gzclose(handle(file_));
    }
}

void GzipWriter::write(std::string_view bytes) {
    // An empty piece never enters the loop, so it is accepted even after close().
    while (!bytes.empty()) {
        // gzwrite takes an unsigned count: large pieces go in slices.
        auto slice = static_cast<unsigned>(std::min<size_t>(bytes.size(), 1U << 30));
        if (file_ == nullptr ||
            ::gzwrite(handle(file_), bytes.data(), slice) != static_cast<int>(slice)) {
            int code = 0;
            const char* reason = file_ == nullptr ? "closed" : ::gzerror(handle(file_), &code);
            throw util::IoError(std::string("Can't write the gzip stream: ") + reason);
        }
        bytes.remove_prefix(slice);
    }
}

void GzipWriter::writeFile(const std::filesystem::path& source) {
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        throw util::IoError("Can't read " + source.string() + ": " + std::strerror(errno));
    }
    char buffer[8192];
    // The last read comes up short and ends the loop, but its gcount() bytes are still written
    // first.
    while (in) {
        in.read(buffer, sizeof buffer);
        write(std::string_view(buffer, static_cast<size_t>(in.gcount())));
    }
    if (in.bad()) {
        throw util::IoError("Can't read " + source.string());
    }
}

void GzipWriter::close() {
    void* file = file_;
    // Cleared first because gzclose frees the handle even when it reports an error, so the
    // destructor must not close it again.
    file_ = nullptr;
    if (file != nullptr && ::gzclose(handle(file)) != Z_OK) {
        throw util::IoError("Can't complete the gzip stream");
    }
}

} // namespace kelpforge::core::io
