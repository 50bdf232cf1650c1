#include "core/kube/Pem.hpp"

#include "core/util/Base64.hpp"
#include "core/util/Errors.hpp"
#include "core/util/OpenSsl.hpp"
#include "core/util/Text.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace kelpforge::core::kube {

using util::Base64;
namespace openssl = util::openssl;

namespace {

// The mask of "Invalid key: ": the key text never reaches a message.
constexpr std::string_view kKeyMask = "***";

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

[[noreturn]] void factoryFailure(const std::string& what) {
    auto cause = std::make_exception_ptr(util::InvalidArgumentError(openssl::errors()));
    throw util::InvalidStateError("Can't build the " + what, cause);
}

// Parses PKCS#8 bytes into a key of any algorithm OpenSSL knows; null when they are not PKCS#8.
openssl::Key parsePkcs8(std::string_view bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    openssl::Pkcs8Info info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &data, static_cast<long>(bytes.size())));
    if (!info) {
        return nullptr;
    }
    return openssl::Key(EVP_PKCS82PKEY(info.get()));
}

// The algorithm that the PKCS#8 AlgorithmIdentifier names: "RSA", "EC", or nothing.
std::optional<std::string> pkcs8Algorithm(std::string_view bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    openssl::Pkcs8Info info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &data, static_cast<long>(bytes.size())));
    if (!info) {
        ERR_clear_error();
        return std::nullopt;
    }
    const ASN1_OBJECT* oid = nullptr;
    std::optional<std::string> algorithm;
    if (PKCS8_pkey_get0(&oid, nullptr, nullptr, nullptr, info.get()) == 1) {
        int nid = OBJ_obj2nid(oid);
        if (nid == NID_rsaEncryption) {
            algorithm = "RSA";
        } else if (nid == NID_X9_62_id_ecPublicKey) {
            algorithm = "EC";
        }
    }
    return algorithm;
}

PrivateKey pkcs8Key(std::string_view bytes, std::string_view hint) {
    auto algorithm = pkcs8Algorithm(bytes);
    bool rsa = algorithm ? *algorithm == "RSA" : util::text::equalsIgnoreCase(hint, "rsa");
    return rsa ? PEM::rsaPrivateKeyFromPKCS8(bytes) : PEM::ecPrivateKeyFromPKCS8(bytes);
}

std::string algorithmOf(EVP_PKEY* key) {
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        return "RSA";
    case EVP_PKEY_EC:
        return "EC";
    default:
        return EVP_PKEY_get0_type_name(key) != nullptr ? EVP_PKEY_get0_type_name(key) : "unknown";
    }
}

// The components belong together: n = p * q, and the CRT exponents are d mod (p - 1) and
// d mod (q - 1). A full key check (prime tests) would cost a hundred times the reading.
bool consistent(const PEM::RsaPrivateCrtKeySpec& spec) {
    openssl::BigNumContext context(BN_CTX_secure_new());
    auto fresh = [] { return openssl::BigNum(BN_secure_new()); };
    auto product = fresh();
    auto pMinusOne = fresh();
    auto qMinusOne = fresh();
    auto dp = fresh();
    auto dq = fresh();
    if (!context || !product || !pMinusOne || !qMinusOne || !dp || !dq) {
        return false;
    }
    bool computed =
        BN_mul(product.get(), spec.prime1.get(), spec.prime2.get(), context.get()) == 1 &&
        BN_sub(pMinusOne.get(), spec.prime1.get(), BN_value_one()) == 1 &&
        BN_sub(qMinusOne.get(), spec.prime2.get(), BN_value_one()) == 1 &&
        !BN_is_zero(pMinusOne.get()) && !BN_is_zero(qMinusOne.get()) &&
        BN_nnmod(dp.get(), spec.privateExponent.get(), pMinusOne.get(), context.get()) == 1 &&
        BN_nnmod(dq.get(), spec.privateExponent.get(), qMinusOne.get(), context.get()) == 1;
    ERR_clear_error();
    return computed && BN_cmp(product.get(), spec.modulus.get()) == 0 &&
           BN_cmp(dp.get(), spec.exponent1.get()) == 0 &&
           BN_cmp(dq.get(), spec.exponent2.get()) == 0;
}

} // namespace

PrivateKey::PrivateKey(openssl::Key key)
    : algorithm_(algorithmOf(key.get())), key_(std::move(key)) {}

std::string PrivateKey::pkcs8Pem() const {
    openssl::Bio bio(BIO_new(BIO_s_secmem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1) {
        factoryFailure("PEM form of the private key");
    }
    return openssl::text(bio.get());
}

std::string_view PEM::beginMarker(PEMType type) {
    switch (type) {
    case PEMType::PRIVATE_KEY_PKCS1:
        return "-----BEGIN RSA PRIVATE KEY-----";
    case PEMType::PRIVATE_EC_KEY_PKCS8:
        return "-----BEGIN EC PRIVATE KEY-----";
    case PEMType::PRIVATE_KEY_PKCS8:
        return "-----BEGIN PRIVATE KEY-----";
    case PEMType::PUBLIC_KEY_X509:
        return "-----BEGIN PUBLIC KEY-----";
    case PEMType::CERTIFICATE_X509:
        return "-----BEGIN CERTIFICATE-----";
    }
    return {};
}

std::optional<PEM::PEMType> PEM::fromBegin(std::string_view marker) {
    for (auto type :
         {PEMType::PRIVATE_KEY_PKCS1, PEMType::PRIVATE_EC_KEY_PKCS8, PEMType::PRIVATE_KEY_PKCS8,
          PEMType::PUBLIC_KEY_X509, PEMType::CERTIFICATE_X509}) {
        if (util::text::equalsIgnoreCase(beginMarker(type), marker)) {
            return type;
        }
    }
    return std::nullopt;
}

PEM::BigInteger::BigInteger(openssl::BigNum value) : value_(std::move(value)) {}

std::string PEM::BigInteger::toDecimal() const {
    openssl::String text(BN_bn2dec(value_.get()));
    if (!text) {
        factoryFailure("decimal form of an integer");
    }
    return std::string(text.get());
}

PEM::DerReader PEM::Asn1Object::getParser() const {
    if ((tag & 0x20) == 0) {
        throw util::IoError("Invalid DER: can't parse primitive entity");
    }
    return DerReader(value);
}

PEM::BigInteger PEM::Asn1Object::getInteger() const {
    if (type != 0x02) {
        throw util::IoError("Invalid DER: object is not integer");
    }
    if (value.empty()) {
        throw util::InvalidArgumentError("Invalid DER: integer without value bytes");
    }
    // Two's complement, big-endian: negate the bytes first when the sign bit is set.
    std::string magnitude = value;
    bool negative = (static_cast<unsigned char>(magnitude[0]) & 0x80) != 0;
    if (negative) {
        for (auto& byte : magnitude) {
            byte = static_cast<char>(~static_cast<unsigned char>(byte));
        }
        for (size_t i = magnitude.size(); i-- > 0;) {
            auto incremented = static_cast<unsigned char>(magnitude[i]) + 1;
            magnitude[i] = static_cast<char>(incremented & 0xFF);
            if (incremented <= 0xFF) {
                break;
            }
        }
    }
    openssl::BigNum number(BN_secure_new());
    if (!number || BN_bin2bn(reinterpret_cast<const unsigned char*>(magnitude.data()),
                             static_cast<int>(magnitude.size()), number.get()) == nullptr) {
        factoryFailure("integer");
    }
    OPENSSL_cleanse(magnitude.data(), magnitude.size());
    BN_set_negative(number.get(), negative ? 1 : 0);
    return BigInteger(std::move(number));
}

std::string PEM::Asn1Object::toString() const {
    std::string bytes;
    for (char byte : value) {
        bytes += bytes.empty() ? "" : ", ";
        bytes += std::to_string(static_cast<int>(static_cast<signed char>(byte)));
    }
    return "HttpKubeClient.PEM.Asn1Object(type=" + std::to_string(type) +
           ", length=" + std::to_string(length) + ", value=[" + bytes +
           "], tag=" + std::to_string(tag) + ")";
}

PEM::Asn1Object PEM::DerReader::read() {
    if (position_ >= bytes_.size()) {
        throw util::IoError("Invalid DER: stream too short, missing tag");
    }
    int tag = static_cast<unsigned char>(bytes_[position_++]);
    int64_t size = length();
    if (static_cast<uint64_t>(size) > bytes_.size() - position_) {
        throw util::IoError("Invalid DER: stream too short, missing value");
    }
    Asn1Object object;
    object.tag = tag;
    object.type = tag & 0x1F;
    object.length = size;
    object.value = bytes_.substr(position_, static_cast<size_t>(size));
    position_ += static_cast<size_t>(size);
    return object;
}

int64_t PEM::DerReader::length() {
    if (position_ >= bytes_.size()) {
        throw util::IoError("Invalid DER: length missing");
    }
    int first = static_cast<unsigned char>(bytes_[position_++]);
    if (first < 0x80) {
        return first;
    }
    int count = first & 0x7F;
    if (first == 0xFF || count > 4) {
        throw util::IoError("Invalid DER: length field too big (" + std::to_string(first) + ")");
    }
    if (static_cast<size_t>(count) > bytes_.size() - position_) {
        throw util::IoError("Invalid DER: length too short");
    }
    int64_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = value << 8 | static_cast<unsigned char>(bytes_[position_++]);
    }
    return value;
}

std::vector<PEM::PEMObject> PEM::readPEMObjects(std::string_view text) {
    std::vector<PEMObject> objects;
    bool inside = false;
    std::string begin;
    std::string end;
    std::string buffer;
    auto handle = [&](std::string_view line) {
        if (!inside) {
            if (line.find("-----BEGIN ") != std::string_view::npos) {
                begin = util::text::trim(line);
                end = replaceAll(begin, "BEGIN", "END");
                buffer.clear();
                inside = true;
            }
            return;
        }
        if (line.find(end) != std::string_view::npos) {
            objects.push_back({begin, Base64::decode(buffer)});
            OPENSSL_cleanse(buffer.data(), buffer.size());
            inside = false;
            return;
        }
        buffer += util::text::trim(line);
    };
    size_t start = 0;
    while (start < text.size()) {
        size_t stop = text.find_first_of("\r\n", start);
        if (stop == std::string_view::npos) {
            handle(text.substr(start));
            break;
        }
        handle(text.substr(start, stop - start));
        start =
            stop + (text[stop] == '\r' && stop + 1 < text.size() && text[stop + 1] == '\n' ? 2 : 1);
    }
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return objects;
}

PrivateKey PEM::readPrivateKey(std::string_view text, std::string_view hint) {
    for (const auto& object : readPEMObjects(text)) {
        auto type = fromBegin(object.beginMarker);
        if (!type) {
            continue;
        }
        switch (*type) {
        case PEMType::PRIVATE_KEY_PKCS1:
            return rsaPrivateKeyFromPKCS1(object.derBytes);
        case PEMType::PRIVATE_EC_KEY_PKCS8:
            return ecPrivateKeyFromPKCS8(object.derBytes);
        case PEMType::PRIVATE_KEY_PKCS8:
            return pkcs8Key(object.derBytes, hint);
        case PEMType::PUBLIC_KEY_X509:
        case PEMType::CERTIFICATE_X509:
            break;
        }
    }
    if (text.starts_with("---")) {
        throw util::InvalidArgumentError("Invalid key: " + std::string(kKeyMask));
    }
    std::string bytes = Base64::decode(text);
    PrivateKey key = pkcs8Key(bytes, hint);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return key;
}

PEM::RsaPrivateCrtKeySpec PEM::newRSAPrivateCrtKeySpec(std::string_view bytes) {
    Asn1Object outer = DerReader(std::string(bytes)).read();
    if (outer.type != 0x10) {
        throw util::InvalidArgumentError("Invalid DER: not a sequence");
    }
    DerReader parser = outer.getParser();
    (void)parser.read(); // the version, not examined
    auto next = [&parser] { return parser.read().getInteger(); };
    BigInteger modulus = next();
    BigInteger publicExponent = next();
    BigInteger privateExponent = next();
    BigInteger prime1 = next();
    BigInteger prime2 = next();
    BigInteger exponent1 = next();
    BigInteger exponent2 = next();
    BigInteger coefficient = next();
    OPENSSL_cleanse(outer.value.data(), outer.value.size());
    return {modulus, publicExponent, privateExponent, prime1,
            prime2,  exponent1,      exponent2,       coefficient};
}

PrivateKey PEM::rsaPrivateKeyFromPKCS1(std::string_view bytes) {
    std::optional<RsaPrivateCrtKeySpec> spec;
    try {
        spec = newRSAPrivateCrtKeySpec(bytes);
    } catch (const util::IoError& error) {
        throw util::InvalidArgumentError(std::string("Invalid PKCS#1 RSA private key: ") +
                                             error.what(),
                                         std::current_exception());
    }
    openssl::ParamBuilder builder(OSSL_PARAM_BLD_new());
    const std::pair<const char*, const BigInteger*> components[] = {
        {OSSL_PKEY_PARAM_RSA_N, &spec->modulus},
        {OSSL_PKEY_PARAM_RSA_E, &spec->publicExponent},
        {OSSL_PKEY_PARAM_RSA_D, &spec->privateExponent},
        {OSSL_PKEY_PARAM_RSA_FACTOR1, &spec->prime1},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, &spec->prime2},
        {OSSL_PKEY_PARAM_RSA_EXPONENT1, &spec->exponent1},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, &spec->exponent2},
        {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &spec->coefficient},
    };
    if (!builder) {
        factoryFailure("RSA private key");
    }
    for (const auto& [name, value] : components) {
        if (OSSL_PARAM_BLD_push_BN(builder.get(), name, value->get()) != 1) {
            factoryFailure("RSA private key");
        }
    }
    openssl::Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    openssl::KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* built = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &built, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        factoryFailure("RSA private key");
    }
    openssl::Key key(built);
    if (!consistent(*spec)) {
        throw util::InvalidStateError("Can't build the RSA private key",
                                      std::make_exception_ptr(util::InvalidArgumentError(
                                          "the PKCS#1 components do not form one RSA key")));
    }
    return PrivateKey(std::move(key));
}

PrivateKey PEM::rsaPrivateKeyFromPKCS8(std::string_view bytes) {
    openssl::Key key = parsePkcs8(bytes);
    if (!key) {
        factoryFailure("RSA private key");
    }
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        std::string found = algorithmOf(key.get());
        throw util::InvalidStateError(
            "Can't build the RSA private key",
            std::make_exception_ptr(util::InvalidArgumentError(
                "the PKCS#8 data holds a key of algorithm " + found + ", not RSA")));
    }
    return PrivateKey(std::move(key));
}

PrivateKey PEM::ecPrivateKeyFromPKCS8(std::string_view bytes) {
    openssl::Key key = parsePkcs8(bytes);
    if (!key) {
        ERR_clear_error();
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
        key.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &data, static_cast<long>(bytes.size())));
    }
    if (!key) {
        factoryFailure("EC private key");
    }
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
        std::string found = algorithmOf(key.get());
        throw util::InvalidStateError(
            "Can't build the EC private key",
            std::make_exception_ptr(util::InvalidArgumentError(
                "the PKCS#8 data holds a key of algorithm " + found + ", not EC")));
    }
    return PrivateKey(std::move(key));
}

} // namespace kelpforge::core::kube
