#pragma once

#include "tools/codec/simple/SimpleCodecConfiguration.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kelpforge::tools::codec::simple {

// The value cipher, and the one place that defines the ciphered-value format of the program:
// "{" + Base64 (one line; line breaks read) + "}" over salt, filler length, AES-128-CBC cipher text
// and random filler, as the Maven password-encryption scheme writes it. Stateless beyond its
// configuration, so one codec may serve several threads.
class SimpleCodec {
public:
    // The pass phrase Maven ciphers the master password of settings-security.xml with.
    static constexpr std::string_view kSettingsSecurityPassPhrase = "settings.security";

    // Throws InvalidArgumentError "No master password set" without a master password.
    explicit SimpleCodec(SimpleCodecConfiguration configuration);

    const SimpleCodecConfiguration& configuration() const { return configuration_; }

    // A fresh salt and filler every call, so ciphering one text twice gives two texts.
    // Throws InvalidStateError when the cryptographic primitives fail.
    std::string encrypt(std::string_view clearText) const;

    // The clear text of a braced value; a value without a braced part comes back unchanged;
    // "${env.NAME}" and "${key}" give the environment variable or process setting they name
    // (absent when neither is set) and decipher nothing. Throws InvalidArgumentError for
    // another cipher's format ("Unsupported encryption for ...") and for Base64 or a layout that
    // cannot hold a ciphered value; InvalidStateError for a wrong master password or damaged
    // cipher text. No message quotes a clear text or the master password.
    std::optional<std::string> decrypt(std::string_view value) const;

    // The text inside the first braced part of a value ("{" ... "}" with at least one character
    // between, the closing brace not escaped by a backslash), or nothing.
    static std::optional<std::string_view> bracedPart(std::string_view value);

private:
    SimpleCodecConfiguration configuration_;
};

} // namespace kelpforge::tools::codec::simple
