#pragma once

// The hex digests repositories publish beside their files (".sha1", ".sha512"…), computed and
// compared in one place. Header-only like OpenSsl.hpp: the base does not link libcrypto, each
// library that includes this does.

#include "core/util/Errors.hpp"
#include "core/util/OpenSsl.hpp"
#include "core/util/Text.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kelpforge::core::util::checksums {

inline std::string hex(const unsigned char* bytes, size_t size) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    return out;
}

// The lower-case hex digest of a file, read in slices: downloads are never held whole in memory.
inline std::string ofFile(const std::filesystem::path& file, const EVP_MD* md,
                          std::string_view algorithm) {
    openssl::DigestContext context(EVP_MD_CTX_new());
    if (!context || md == nullptr || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) {
        throw InvalidStateError("Can't compute " + std::string(algorithm) + ": " +
                                openssl::errors());
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw InvalidStateError("Can't read " + file.string(),
                                std::make_exception_ptr(IoError(std::strerror(errno))));
    }
    std::array<char, size_t{64} * 1024> buffer{};
    while (in) {
        in.read(buffer.data(), buffer.size());
        if (in.gcount() > 0 &&
            EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(in.gcount())) != 1) {
            throw InvalidStateError("Can't compute " + std::string(algorithm) + ": " +
                                    openssl::errors());
        }
    }
    if (in.bad()) {
        throw InvalidStateError("Can't read " + file.string());
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) {
        throw InvalidStateError("Can't compute " + std::string(algorithm) + ": " +
                                openssl::errors());
    }
    return hex(digest.data(), size);
}

// The digest a checksum file holds: its first word ("digest" or "digest  file name"), lower-cased
// as files written by hand may differ only in case.
inline std::string published(std::string_view text) {
    std::string out;
    for (char c : text) {
        bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
        if (space) {
            if (!out.empty()) {
                break;
            }
            continue;
        }
        out += text::toLower(c);
    }
    return out;
}

// A file held against the checksum file published for it; each caller words the mismatch for
// its own audience, so this only gives both digests.
struct Comparison {
    std::string expected;
    std::string actual;

    [[nodiscard]] bool matches() const { return expected == actual; }
};

inline Comparison compare(const std::filesystem::path& file, const EVP_MD* md,
                          std::string_view algorithm, std::string_view checksumFile) {
    return {published(checksumFile), ofFile(file, md, algorithm)};
}

} // namespace kelpforge::core::util::checksums
