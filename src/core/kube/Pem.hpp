#pragma once

#include "core/util/OpenSsl.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::core::kube {

// A private key built by OpenSSL (RSA or EC). It has no text form on purpose: the key material
// leaves it only through pkcs8Pem(), for the TLS set-up.
class PrivateKey {
public:
    explicit PrivateKey(util::openssl::Key key);

    // "RSA" or "EC".
    const std::string& algorithm() const { return algorithm_; }
    EVP_PKEY* get() const { return key_.get(); }
    const std::shared_ptr<EVP_PKEY>& handle() const { return key_; }
    // The key as an unencrypted PKCS#8 PEM block (secret).
    std::string pkcs8Pem() const;

private:
    std::string algorithm_;
    std::shared_ptr<EVP_PKEY> key_;
};

// Reader of the client keys of kubeconfig users: finds the PEM blocks itself, reads PKCS#1 RSA keys
// with its own small DER reader and lets OpenSSL build the keys.
class PEM {
public:
    PEM() = delete;

    // The recognised block types, in lookup order; the names are the system's own.
    // NOLINTBEGIN(readability-identifier-naming)
    enum class PEMType {
        PRIVATE_KEY_PKCS1,
        PRIVATE_EC_KEY_PKCS8,
        PRIVATE_KEY_PKCS8,
        PUBLIC_KEY_X509,
        CERTIFICATE_X509,
    };
    // NOLINTEND(readability-identifier-naming)
    static std::string_view beginMarker(PEMType type);
    // The type whose begin line equals the marker, ignoring case.
    static std::optional<PEMType> fromBegin(std::string_view marker);

    // One block of a PEM text: its trimmed begin line and its decoded content.
    struct PEMObject {
        std::string beginMarker;
        std::string derBytes;
        bool operator==(const PEMObject&) const = default;
    };

    // An arbitrary-precision signed integer (an OpenSSL BIGNUM).
    class BigInteger {
    public:
        explicit BigInteger(util::openssl::BigNum value);
        BIGNUM* get() const { return value_.get(); }
        std::string toDecimal() const;

    private:
        std::shared_ptr<BIGNUM> value_;
    };

    class DerReader;

    // One DER element: type is the tag number (tag & 0x1F), tag the whole first byte.
    struct Asn1Object {
        int type = 0;
        int64_t length = 0;
        std::string value;
        int tag = 0;

        bool operator==(const Asn1Object&) const = default;
        // Throws IoError "Invalid DER: can't parse primitive entity" for a primitive element.
        DerReader getParser() const;
        // Throws IoError "Invalid DER: object is not integer" for a non-INTEGER element and
        // InvalidArgumentError for an empty value.
        BigInteger getInteger() const;
        std::string toString() const;
    };

    // Reads DER elements one after the other; format errors are IoErrors "Invalid DER: ...".
    class DerReader {
    public:
        explicit DerReader(std::string bytes) : bytes_(std::move(bytes)) {}
        Asn1Object read();
        int64_t length();

    private:
        std::string bytes_;
        size_t position_ = 0;
    };

    // The eight components of an RSA private key in Chinese-remainder form.
    struct RsaPrivateCrtKeySpec {
        BigInteger modulus;
        BigInteger publicExponent;
        BigInteger privateExponent;
        BigInteger prime1;
        BigInteger prime2;
        BigInteger exponent1;
        BigInteger exponent2;
        BigInteger coefficient;
    };

    // The first key found in the text (PEM blocks, else bare Base64 PKCS#8). The hint ("RSA",
    // "EC" or empty) chooses the factory only where the data does not name its own algorithm.
    static PrivateKey readPrivateKey(std::string_view text, std::string_view hint);
    static std::vector<PEMObject> readPEMObjects(std::string_view text);

    static PrivateKey rsaPrivateKeyFromPKCS1(std::string_view bytes);
    static RsaPrivateCrtKeySpec newRSAPrivateCrtKeySpec(std::string_view bytes);
    static PrivateKey rsaPrivateKeyFromPKCS8(std::string_view bytes);
    // Accepts PKCS#8 and, as OpenSSL does, the SEC1 structure of "EC PRIVATE KEY" blocks.
    static PrivateKey ecPrivateKeyFromPKCS8(std::string_view bytes);
};

} // namespace kelpforge::core::kube
