// Client keys of kubeconfig users: PEM text, bare Base64 PKCS#8, DER. The first byte picks the
// algorithm hint, the rest is the key text. Any input ends in a key or one of the two error
// kinds, and no error message quotes the key material.
#include "FuzzSupport.hpp"

#include "core/kube/Pem.hpp"
#include "core/util/Base64.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>

using kelpforge::core::kube::PEM;
using kelpforge::core::util::Base64;
using kelpforge::fuzz::check;
using kelpforge::fuzz::refusesCleanly;

namespace {

bool isBase64Line(const std::string& line) {
    return line.size() >= 16 && std::all_of(line.begin(), line.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' ||
                      c == '=';
           });
}

// Lines of key material (Base64 runs) that an error text must never contain.
void checkNoKeyMaterial(std::string_view text, std::exception_ptr error) {
    std::string chain;
    for (auto e = error; e; e = kelpforge::core::util::errors::cause(e)) {
        chain += kelpforge::core::util::errors::message(e) + "\n";
    }
    for (const auto& line : kelpforge::fuzz::split(text, '\n')) {
        if (isBase64Line(line)) {
            check(chain.find(line) == std::string::npos, "error text quotes key material");
        }
    }
}

void readKey(std::string_view text, std::string_view hint) {
    try {
        auto key = PEM::readPrivateKey(text, hint);
        check(key.algorithm() == "RSA" || key.algorithm() == "EC",
              "unexpected algorithm " + key.algorithm());
        check(!key.pkcs8Pem().empty(), "a key without PKCS#8 form");
    } catch (...) {
        checkNoKeyMaterial(text, std::current_exception());
        refusesCleanly([] { throw; });
    }
}

// The DER reader alone: its own format errors are IoErrors.
void readDer(std::string_view bytes) {
    PEM::DerReader reader{std::string(bytes)};
    try {
        for (int i = 0; i < 64; ++i) {
            auto element = reader.read();
            check(element.length == static_cast<int64_t>(element.value.size()),
                  "element length differs from its value");
            if (element.tag & 0x20) {
                auto inner = element.getParser();
                (void)inner.read();
            } else if (element.type == 2 && !element.value.empty()) {
                (void)element.getInteger().toDecimal();
            }
        }
    } catch (...) {
        refusesCleanly([] { throw; }, true);
    }
}

void decodeBase64(std::string_view text) {
    std::string bytes;
    if (refusesCleanly([&] { bytes = Base64::decode(text); })) {
        check(Base64::decode(Base64::encode(bytes)) == bytes, "Base64 does not round-trip");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    static constexpr std::string_view kHints[] = {"", "RSA", "EC", "rsa"};
    std::string_view hint = kHints[data[0] % 4];
    std::string_view text = kelpforge::fuzz::asText(data + 1, size - 1);
    readKey(text, hint);
    readDer(text);
    refusesCleanly([&] { (void)PEM::newRSAPrivateCrtKeySpec(text); }, true);
    decodeBase64(text);
    return 0;
}
