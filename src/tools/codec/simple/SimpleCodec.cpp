/*
 * Turns clear text into a braced Base64 value and back, with a key drawn from the master password
 * and a salt kept in the value itself. encrypt() picks the salt, derives key and IV, ciphers, and
 * lays the parts out in one buffer. decrypt() finds the payload with bracedPart(), answers plain
 * values and ${...} references without cipher work, and otherwise takes that layout apart again.
 * Both directions share derive() and runCipher(), so changing either makes values already stored
 * unreadable.
 */
#include "tools/codec/simple/SimpleCodec.hpp"

#include "core/configuration/process/ProcessSettings.hpp"
#include "core/configuration/process/Properties.hpp"
#include "core/util/Base64.hpp"
#include "core/util/Errors.hpp"
#include "core/util/OpenSsl.hpp"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>

namespace kelpforge::tools::codec::simple {
namespace {

using core::util::InvalidArgumentError;
using core::util::InvalidStateError;

constexpr size_t kSaltSize = 8;
constexpr size_t kBlockSize = 16;
// One byte after the salt holds the filler length, so cipher text starts at offset 9.
constexpr size_t kHeaderSize = kSaltSize + 1;

using core::util::openssl::CipherContext;

// The OpenSSL failure as an error to attach as a cause; the queue is drained, so it never leaks
// into a later, unrelated report.
std::exception_ptr openSslFailure(const std::string& operation) {
    return std::make_exception_ptr(
        InvalidStateError(operation + ": " + core::util::openssl::errors()));
}

void randomBytes(unsigned char* out, size_t size) {
    if (size > 0 && RAND_bytes(out, static_cast<int>(size)) != 1) {
        throw InvalidStateError("No secure random bytes available", openSslFailure("RAND_bytes"));
    }
}

// One SHA-256 digest split in two: bytes 0 to 15 are the AES-128 key, bytes 16 to 31 the CBC IV.
// Both pointers look into digest and are valid only while this object lives.
struct KeyAndIv {
    std::array<unsigned char, 32> digest{};
    const unsigned char* key() const { return digest.data(); }
    const unsigned char* iv() const { return digest.data() + 16; }
};

// Hashes the password followed by the salt, so salt must point to at least 8 readable bytes. The
// same pair gives the same key and IV, which lets decrypt() rebuild them from the stored salt.
KeyAndIv derive(const std::string& password, const unsigned char* salt) {
    std::string input = password;
    input.append(reinterpret_cast<const char*>(salt), kSaltSize);
    KeyAndIv out;
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), out.digest.data(), &length, EVP_sha256(), nullptr) !=
            1 ||
        length != out.digest.size()) {
        OPENSSL_cleanse(input.data(), input.size());
        throw InvalidStateError("Can't derive the cipher key", openSslFailure("SHA-256"));
    }
    // input holds a copy of the password, hence the wipe here and before the throw; unlike a plain
    // memset, this call is not optimised away.
    OPENSSL_cleanse(input.data(), input.size());
    return out;
}

std::string runCipher(bool encrypting, const KeyAndIv& keys, const unsigned char* input,
                      size_t size) {
    const char* operation = encrypting ? "Can't encrypt the value" : "Can't decrypt the value";
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context || EVP_CipherInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, keys.key(),
                                      keys.iv(), encrypting ? 1 : 0) != 1) {
        throw InvalidStateError(operation, openSslFailure("AES-128-CBC"));
    }
    // Padding makes cipher text up to one block longer than its input: 5 bytes give 16, and 16
    // give 32. The resize below cuts the buffer to what was written.
    std::string out(size + kBlockSize, '\0');
    auto* buffer = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    int last = 0;
    // The final call adds the padding when encrypting and checks it when decrypting, so a wrong
    // key usually fails there, after clear-side bytes may already be in the buffer; that is why it
    // is wiped before the throw.
    if (EVP_CipherUpdate(context.get(), buffer, &written, input, static_cast<int>(size)) != 1 ||
        EVP_CipherFinal_ex(context.get(), buffer + written, &last) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        throw InvalidStateError(operation, openSslFailure("AES-128-CBC"));
    }
    out.resize(static_cast<size_t>(written) + static_cast<size_t>(last));
    return out;
}

// Bytes as UTF-8 text, ill-formed sequences replaced by U+FFFD as a UTF-8 reader would.
std::string asUtf8(const std::string& bytes) {
    if (core::configuration::Properties::isUtf8(bytes)) {
        return bytes;
    }
    std::string out;
    size_t i = 0;
    while (i < bytes.size()) {
        // The lead byte proposes a length, 0 if it cannot start a sequence, and isUtf8() judges
        // the piece. A rejected lead costs one byte only, so 41 E9 42 becomes "A", U+FFFD, "B".
        auto lead = static_cast<unsigned char>(bytes[i]);
        size_t length = lead < 0x80           ? 1
                        : (lead >> 5) == 0x6  ? 2
                        : (lead >> 4) == 0xE  ? 3
                        : (lead >> 3) == 0x1E ? 4
                                              : 0;
        if (length > 0 && i + length <= bytes.size() &&
            core::configuration::Properties::isUtf8(std::string_view(bytes).substr(i, length))) {
            out.append(bytes, i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// A variable set to an empty text is returned as such; only an unset one gives nothing.
std::optional<std::string> environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

} // namespace

SimpleCodec::SimpleCodec(SimpleCodecConfiguration configuration)
    : configuration_(std::move(configuration)) {
    // encrypt() and decrypt() dereference the password unchecked and rely on this test.
    if (!configuration_.getMasterPassword()) {
        throw InvalidArgumentError("No master password set");
    }
    // Extra seed material only: RAND_add with no claimed entropy never replaces the source's own.
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    RAND_add(&millis, sizeof millis, 0.0);
}

std::optional<std::string_view> SimpleCodec::bracedPart(std::string_view value) {
    size_t open = value.find('{');
    if (open == std::string_view::npos) {
        return std::nullopt;
    }
    // A later opening brace could only find a closing brace this one finds too.
    for (size_t close = value.find('}', open + 2); close != std::string_view::npos;
         close = value.find('}', close + 1)) {
        // The search starts two past the opening brace, so "{}" has no match. An escaped brace is
        // skipped but stays in the result with its backslash: {a\}b} gives a\}b.
        if (value[close - 1] != '\\') {
            return value.substr(open + 1, close - open - 1);
        }
    }
    return std::nullopt;
}

std::string SimpleCodec::encrypt(std::string_view clearText) const {
    std::array<unsigned char, kSaltSize> salt{};
    randomBytes(salt.data(), salt.size());
    auto keys = derive(*configuration_.getMasterPassword(), salt.data());
    std::string cipherText = runCipher(
        true, keys, reinterpret_cast<const unsigned char*>(clearText.data()), clearText.size());
    OPENSSL_cleanse(keys.digest.data(), keys.digest.size());
    // Rounds the total up to a multiple of 16. Cipher text already is one, so the 9 header bytes
    // leave 7: a 5-byte text gives 9 + 16 + 7 = 32 bytes.
    size_t filler = kBlockSize - (cipherText.size() + kHeaderSize) % kBlockSize;
    std::string buffer(kHeaderSize + cipherText.size() + filler, '\0');
    // The whole buffer is randomised first and the real parts are copied over it; filling it later
    // would destroy them.
    randomBytes(reinterpret_cast<unsigned char*>(buffer.data()), buffer.size());
    std::copy(salt.begin(), salt.end(), buffer.begin());
    buffer[kSaltSize] = static_cast<char>(filler);
    std::copy(cipherText.begin(), cipherText.end(),
              buffer.begin() + static_cast<std::ptrdiff_t>(kHeaderSize));
    return "{" + core::util::Base64::encode(buffer) + "}";
}

std::optional<std::string> SimpleCodec::decrypt(std::string_view value) const {
    auto inner = bracedPart(value);
    if (!inner) {
        return std::string(value);
    }
    std::string name(*inner);
    // Tested before the plain "${", which matches these values too. For ${env.HOME} the variable
    // is HOME, while the fallback setting is looked up as env.HOME.
    if (value.starts_with("${env.")) {
        if (auto variable = environment(name.substr(4))) {
            return variable;
        }
        return core::configuration::ProcessSettings::get(name);
    }
    if (value.starts_with("${")) {
        return core::configuration::ProcessSettings::get(name);
    }
    // All three marks are required. Testing them before decoding gives such values this message
    // instead of a Base64 or layout error.
    if (name.find('[') != std::string::npos && name.find(']') != std::string::npos &&
        name.find("type=") != std::string::npos) {
        throw InvalidArgumentError("Unsupported encryption for " + std::string(value));
    }
    std::string bytes;
    try {
        bytes = core::util::Base64::decodeLenient(name);
    } catch (const InvalidArgumentError&) {
        throw InvalidArgumentError("The ciphered value is not valid Base64",
                                   std::current_exception());
    }
    // Must precede the read of the filler byte and derive(), which reads the salt.
    if (bytes.size() < kHeaderSize) {
        throw InvalidArgumentError(
            "The ciphered value is too short: " + std::to_string(bytes.size()) +
            " bytes, at least " + std::to_string(kHeaderSize) + " expected");
    }
    // NOLINTNEXTLINE(bugprone-signed-char-misuse): the format stores a signed byte
    auto filler = static_cast<int64_t>(static_cast<signed char>(bytes[kSaltSize]));
    // With 32 bytes and filler 7, 32 - 7 - 9 = 16 cipher bytes remain. Signed arithmetic turns an
    // oversized filler into a negative length instead of a huge one. A length that is zero or no
    // multiple of 16 passes here and fails in runCipher().
    int64_t length =
        static_cast<int64_t>(bytes.size()) - filler - static_cast<int64_t>(kHeaderSize);
    if (filler < 0 || length < 0) {
        throw InvalidArgumentError("The ciphered value is damaged: its filler length " +
                                   std::to_string(filler) + " does not fit its " +
                                   std::to_string(bytes.size()) + " bytes");
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    auto keys = derive(*configuration_.getMasterPassword(), data);
    std::string clear;
    try {
        clear = runCipher(false, keys, data + kHeaderSize, static_cast<size_t>(length));
    } catch (...) {
        OPENSSL_cleanse(keys.digest.data(), keys.digest.size());
        throw;
    }
    OPENSSL_cleanse(keys.digest.data(), keys.digest.size());
    return asUtf8(clear);
}

} // namespace kelpforge::tools::codec::simple
