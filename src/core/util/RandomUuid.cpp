/*
 * Builds version 4 UUID texts from 16 random bytes. Both entry points ask the kernel for bytes and
 * share one formatter; they differ only when the kernel gives none, where one falls back to a
 * per-thread generator and the other throws.
 */
#include "core/util/RandomUuid.hpp"

#include "core/util/Errors.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <random>

namespace kelpforge::core::util {

namespace {

// Fills the bytes from the kernel's source; false when it has none.
bool kernelRandom(std::array<uint8_t, 16>& bytes) {
    size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            // A signal cut the call short before it delivered bytes; those already filled stay.
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // The kernel may return fewer bytes than asked, so the next call continues behind them.
        filled += static_cast<size_t>(n);
    }
    return true;
}

std::string formatted(std::array<uint8_t, 16> bytes) {
    // The high half of byte 6 becomes the version digit 4 (0xFF gives 0x4F), and the top bits of
    // byte 8 become binary 10 (0xFF gives 0xBF).
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out += '-';
        }
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xF];
    }
    return out;
}

} // namespace

std::string RandomUuid::next() {
    std::array<uint8_t, 16> bytes{};
    if (!kernelRandom(bytes)) {
        // No kernel source: fall back rather than fail a log line.
        thread_local std::mt19937_64 fallback{std::random_device{}()};
        for (auto& byte : bytes) {
            byte = static_cast<uint8_t>(fallback());
        }
    }
    return formatted(bytes);
}

std::string RandomUuid::secure() {
    std::array<uint8_t, 16> bytes{};
    if (!kernelRandom(bytes)) {
        throw InvalidStateError("No secure random bytes available for a UUID");
    }
    return formatted(bytes);
}

} // namespace kelpforge::core::util
