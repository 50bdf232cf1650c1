// Ciphered values as settings files and recipes hold them: the first line is (the end of) the
// master password, the rest the value. Deciphering ends in a text or one of the two error kinds,
// and no message quotes the master password; the lenient Base64 reader reads back what the writer
// wrote; a value ciphered from the input deciphers to it.
#include "FuzzSupport.hpp"

#include "core/configuration/process/Properties.hpp"
#include "core/util/Base64.hpp"
#include "tools/codec/simple/SimpleCodec.hpp"

#include <cstddef>
#include <cstdint>

using kelpforge::core::util::Base64;
using kelpforge::fuzz::check;
using kelpforge::fuzz::refusesCleanly;
using kelpforge::tools::codec::simple::SimpleCodec;
using kelpforge::tools::codec::simple::SimpleCodecConfiguration;

namespace {

void checkNotQuoted(const std::string& secret, std::string_view value, std::exception_ptr error) {
    // The refusal of another cipher's format quotes the value, which may hold the password.
    if (value.find(secret) != std::string_view::npos) {
        return;
    }
    for (auto e = error; e; e = kelpforge::core::util::errors::cause(e)) {
        check(kelpforge::core::util::errors::message(e).find(secret) == std::string::npos,
              "an error message quotes the master password");
    }
}

void decipher(const SimpleCodec& codec, const std::string& master, std::string_view value) {
    try {
        (void)codec.decrypt(value);
    } catch (...) {
        checkNotQuoted(master, value, std::current_exception());
        refusesCleanly([] { throw; });
    }
}

void base64(std::string_view text) {
    std::string bytes;
    if (refusesCleanly([&] { bytes = Base64::decodeLenient(text); })) {
        auto written = Base64::encodeMime(bytes);
        check(Base64::decodeLenient(written) == bytes, "RFC 2045 Base64 does not round-trip");
        for (size_t line = 0; line < written.size(); line += 76u + 2) {
            size_t end = written.find("\r\n", line);
            check((end == std::string::npos ? written.size() : end) - line <= 76u,
                  "a Base64 line longer than 76 characters");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = kelpforge::fuzz::asText(data, size);
    size_t newline = input.find('\n');
    // A marker no message of ours holds, so a master password found in a message was leaked
    // rather than met by chance in the message's own words.
    std::string master = "kf-master:" + std::string(input.substr(0, newline));
    std::string_view value = newline == std::string_view::npos ? "" : input.substr(newline + 1);

    SimpleCodec codec(SimpleCodecConfiguration::builder().masterPassword(master).build());
    decipher(codec, master, value);
    base64(value);
    if (auto braced = SimpleCodec::bracedPart(value)) {
        base64(*braced);
    }
    if (kelpforge::core::configuration::Properties::isUtf8(value) && value.size() < 4096) {
        auto ciphered = codec.encrypt(value);
        check(codec.decrypt(ciphered) == std::string(value), "a ciphered value does not decipher");
    }
    return 0;
}
