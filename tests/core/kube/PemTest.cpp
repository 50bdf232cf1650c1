#include "core/kube/Pem.hpp"
#include "core/util/Base64.hpp"
#include "core/util/Errors.hpp"
#include "support/TlsFixtures.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <functional>

namespace kelpforge::core::kube {
namespace {

using util::Base64;

using support::TlsFixtures;

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out += static_cast<char>(v);
    }
    return out;
}

std::string block(const std::string& label, const std::string& der) {
    return "-----BEGIN " + label + "-----\n" + Base64::encode(der) + "\n-----END " + label +
           "-----\n";
}

// True when the key is the private half of the certificate's public key.
bool matchesCertificate(const PrivateKey& key, const std::string& certificateFile) {
    std::string pem = TlsFixtures::get().read(certificateFile);
    util::openssl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    util::openssl::Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    return certificate && X509_check_private_key(certificate.get(), key.get()) == 1;
}

// The DER content of the first block of a fixture.
std::string derOf(const std::string& fixture) {
    return PEM::readPEMObjects(TlsFixtures::get().read(fixture)).at(0).derBytes;
}

template <class E>
void expectError(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        FAIL() << "no error, expected " << message;
    } catch (const E& error) {
        EXPECT_EQ(error.what(), message);
    }
}

struct KeyCase {
    std::string name;
    std::string keyFile;
    std::string hint;
    std::string algorithm;
    std::string certificateFile;
};

class PemKeyFormTest : public testing::TestWithParam<KeyCase> {};

TEST_P(PemKeyFormTest, ReadsTheKeyOfTheCertificate) {
    const KeyCase& c = GetParam();
    PrivateKey key = PEM::readPrivateKey(TlsFixtures::get().read(c.keyFile), c.hint);
    EXPECT_EQ(key.algorithm(), c.algorithm);
    EXPECT_TRUE(matchesCertificate(key, c.certificateFile));
    // What the TLS set-up receives reads back as the same key.
    PrivateKey again = PEM::readPrivateKey(key.pkcs8Pem(), "");
    EXPECT_TRUE(matchesCertificate(again, c.certificateFile));
}

// PKCS#8 names its own algorithm, so a wrong or empty hint does not matter.
INSTANTIATE_TEST_SUITE_P(
    Forms, PemKeyFormTest,
    testing::Values(
        KeyCase{"RsaPkcs1", "client-rsa-pkcs1.key", "RSA", "RSA", "client-rsa.pem"},
        KeyCase{"RsaPkcs1WithEcHint", "client-rsa-pkcs1.key", "EC", "RSA", "client-rsa.pem"},
        KeyCase{"RsaPkcs8", "client-rsa-pkcs8.key", "rsa", "RSA", "client-rsa.pem"},
        KeyCase{"RsaPkcs8WithoutHint", "client-rsa-pkcs8.key", "", "RSA", "client-rsa.pem"},
        KeyCase{"RsaPkcs8WithEcHint", "client-rsa-pkcs8.key", "EC", "RSA", "client-rsa.pem"},
        KeyCase{"EcSec1", "client-ec-sec1.key", "EC", "EC", "client-ec.pem"},
        KeyCase{"EcPkcs8", "client-ec-pkcs8.key", "", "EC", "client-ec.pem"},
        KeyCase{"EcPkcs8WithRsaHint", "client-ec-pkcs8.key", "RSA", "EC", "client-ec.pem"}),
    [](const auto& info) { return info.param.name; });

TEST(PemTest, BareBase64IsPkcs8AndRefusesLineBreaks) {
    std::string bare = Base64::encode(derOf("client-ec-pkcs8.key"));
    PrivateKey key = PEM::readPrivateKey(bare, "");
    EXPECT_TRUE(matchesCertificate(key, "client-ec.pem"));
    EXPECT_THROW(PEM::readPrivateKey(bare + "\n", ""), util::InvalidArgumentError);
}

TEST(PemTest, SkipsCertificatesAndUnknownBlocksBeforeTheKey) {
    const auto& f = TlsFixtures::get();
    std::string text = f.read("client-rsa.pem") + block("EC PARAMETERS", bytes({6, 1, 1})) +
                       f.read("client-rsa-pkcs1.key");
    EXPECT_TRUE(matchesCertificate(PEM::readPrivateKey(text, ""), "client-rsa.pem"));
}

TEST(PemTest, MarkersMatchIgnoringCaseAndSurroundingBlanks) {
    std::string der = derOf("client-ec-sec1.key");
    std::string text = "  -----BEGIN ec private key-----  \r\n" + Base64::encode(der) +
                       "\r\n-----END ec private key-----\r\n";
    // The end marker is the begin line with BEGIN replaced by END, the rest as written.
    EXPECT_TRUE(matchesCertificate(PEM::readPrivateKey(text, ""), "client-ec.pem"));
}

TEST(PemTest, OnlyTheFirstKeyBlockIsRead) {
    std::string first = TlsFixtures::get().read("client-ec-sec1.key");
    std::string badDer = block("RSA PRIVATE KEY", bytes({2, 1, 0}));
    EXPECT_TRUE(matchesCertificate(PEM::readPrivateKey(first + badDer, ""), "client-ec.pem"));
    // Every block is decoded first, so bad Base64 after the key still fails.
    std::string badBase64 =
        "-----BEGIN RSA PRIVATE KEY-----\n@@@@\n-----END RSA PRIVATE KEY-----\n";
    EXPECT_THROW(PEM::readPrivateKey(first + badBase64, ""), util::InvalidArgumentError);
}

struct NoKeyCase {
    std::string name;
    std::function<std::string()> text;
};

class PemNoKeyTest : public testing::TestWithParam<NoKeyCase> {};

TEST_P(PemNoKeyTest, FailsWithTheMaskedMessage) {
    std::string text = GetParam().text();
    try {
        PEM::readPrivateKey(text, "RSA");
        FAIL() << "a key was read";
    } catch (const util::InvalidArgumentError& error) {
        EXPECT_EQ(std::string(error.what()), "Invalid key: ***");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PemNoKeyTest,
    testing::Values(NoKeyCase{"CertificateOnly",
                              [] { return TlsFixtures::get().read("client-rsa.pem"); }},
                    NoKeyCase{"PublicKeyOnly",
                              [] {
                                  return block("PUBLIC KEY", bytes({48, 0}));
                              }},
                    NoKeyCase{"EncryptedKeyOnly",
                              [] {
                                  return block("ENCRYPTED PRIVATE KEY", bytes({48, 0}));
                              }},
                    NoKeyCase{"MissingEndLine",
                              [] {
                                  std::string key = TlsFixtures::get().read("client-ec-sec1.key");
                                  return key.substr(0, key.find("-----END"));
                              }}),
    [](const auto& info) { return info.param.name; });

struct LengthCase {
    std::string name;
    std::string der; // length bytes only
    int64_t length;  // -1 when it fails
    std::string error;
};

class DerLengthTest : public testing::TestWithParam<LengthCase> {};

TEST_P(DerLengthTest, ReadsOrRefuses) {
    const LengthCase& c = GetParam();
    PEM::DerReader reader(c.der);
    if (c.length >= 0) {
        EXPECT_EQ(reader.length(), c.length);
    } else {
        expectError<util::IoError>([&] { reader.length(); }, c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, DerLengthTest,
    testing::Values(
        LengthCase{"Short", bytes({0x05}), 5, ""},
        LengthCase{"OneByte", bytes({0x81, 0x80}), 128, ""},
        LengthCase{"TwoBytes", bytes({0x82, 0x01, 0x00}), 256, ""},
        LengthCase{"FourBytes", bytes({0x84, 0x01, 0x00, 0x00, 0x00}), 16777216, ""},
        LengthCase{"EmptyLongForm", bytes({0x80}), 0, ""},
        LengthCase{"FiveBytes", bytes({0x85}), -1, "Invalid DER: length field too big (133)"},
        LengthCase{"Reserved", bytes({0xFF}), -1, "Invalid DER: length field too big (255)"},
        LengthCase{"Truncated", bytes({0x82, 0x01}), -1, "Invalid DER: length too short"},
        LengthCase{"Missing", "", -1, "Invalid DER: length missing"}),
    [](const auto& info) { return info.param.name; });

TEST(DerReaderTest, ElementsAndTheirErrors) {
    PEM::DerReader reader(bytes({0x30, 0x03, 0x02, 0x01, 0x07, 0x04, 0x00}));
    PEM::Asn1Object sequence = reader.read();
    EXPECT_EQ(sequence.type, 16);
    EXPECT_EQ(sequence.tag, 0x30);
    EXPECT_EQ(sequence.length, 3);
    EXPECT_EQ(sequence.getParser().read().getInteger().toDecimal(), "7");
    PEM::Asn1Object empty = reader.read();
    EXPECT_EQ(empty.toString(), "HttpKubeClient.PEM.Asn1Object(type=4, length=0, value=[], tag=4)");
    expectError<util::IoError>([&] { reader.read(); },
                               "Invalid DER: stream too short, missing tag");
    expectError<util::IoError>(
        [] {
            PEM::DerReader(bytes({0x02, 0x05, 0x01})).read();
        },
        "Invalid DER: stream too short, missing value");
    expectError<util::IoError>(
        [] {
            PEM::DerReader(bytes({0x02, 0x01, 0x01})).read().getParser();
        },
        "Invalid DER: can't parse primitive entity");
    expectError<util::IoError>(
        [] {
            PEM::DerReader(bytes({0x04, 0x01, 0x01})).read().getInteger();
        },
        "Invalid DER: object is not integer");
    EXPECT_THROW(PEM::DerReader(bytes({0x02, 0x00})).read().getInteger(),
                 util::InvalidArgumentError);
    PEM::Asn1Object negative = PEM::DerReader(bytes({0x02, 0x01, 0xFF})).read();
    EXPECT_EQ(negative.toString(),
              "HttpKubeClient.PEM.Asn1Object(type=2, length=1, value=[-1], tag=2)");
}

struct IntegerCase {
    std::string name;
    std::string der;
    std::string decimal;
};

class DerIntegerTest : public testing::TestWithParam<IntegerCase> {};

TEST_P(DerIntegerTest, ReadsTwosComplement) {
    EXPECT_EQ(PEM::DerReader(GetParam().der).read().getInteger().toDecimal(), GetParam().decimal);
}

INSTANTIATE_TEST_SUITE_P(
    Integers, DerIntegerTest,
    testing::Values(IntegerCase{"MinusOne", bytes({0x02, 0x01, 0xFF}), "-1"},
                    IntegerCase{"LeadingZero", bytes({0x02, 0x02, 0x00, 0xFF}), "255"},
                    IntegerCase{"MinusTwoHundredFiftySix", bytes({0x02, 0x02, 0xFF, 0x00}), "-256"},
                    IntegerCase{"MostNegativeByte", bytes({0x02, 0x01, 0x80}), "-128"},
                    IntegerCase{"Zero", bytes({0x02, 0x01, 0x00}), "0"}),
    [](const auto& info) { return info.param.name; });

TEST(PemTest, Pkcs1StructureErrors) {
    // An INTEGER where the sequence should be.
    std::string integer = block("RSA PRIVATE KEY", bytes({0x02, 0x01, 0x01}));
    expectError<util::InvalidArgumentError>([&] { PEM::readPrivateKey(integer, ""); },
                                            "Invalid DER: not a sequence");
    // The fourth component (prime 1) is an OCTET STRING.
    std::string octets =
        block("RSA PRIVATE KEY", bytes({0x30, 0x0F, 0x02, 0x01, 0x00, 0x02, 0x01, 0x0B, 0x02, 0x01,
                                        0x03, 0x02, 0x01, 0x07, 0x04, 0x01, 0x05}));
    try {
        PEM::readPrivateKey(octets, "");
        FAIL() << "a key was read";
    } catch (const util::InvalidArgumentError& error) {
        EXPECT_EQ(util::errors::message(error.cause()), "Invalid DER: object is not integer");
    }
    // Nine integers that are no RSA key: the factory refuses them.
    std::string small = bytes({0x30, 0x1B});
    for (int i = 0; i < 9; ++i) {
        small += bytes({0x02, 0x01, 0x03});
    }
    EXPECT_THROW(PEM::readPrivateKey(block("RSA PRIVATE KEY", small), ""), util::InvalidStateError);
}

TEST(PemTest, Pkcs1ComponentsMustBelongTogether) {
    std::string der = derOf("client-rsa-pkcs1.key");
    PEM::DerReader parser = PEM::DerReader(der).read().getParser();
    for (int i = 0; i < 6; ++i) {
        parser.read(); // version, n, e, d, p, q
    }
    std::string exponent1 = parser.read().value;
    size_t at = der.find(exponent1);
    ASSERT_NE(at, std::string::npos);
    der[at + exponent1.size() - 1] ^= 0x01;
    EXPECT_THROW(PEM::readPrivateKey(block("RSA PRIVATE KEY", der), ""), util::InvalidStateError);
}

TEST(PemTest, FactoriesRefuseTheOtherAlgorithm) {
    EXPECT_THROW(PEM::rsaPrivateKeyFromPKCS8(derOf("client-ec-pkcs8.key")),
                 util::InvalidStateError);
    EXPECT_THROW(PEM::ecPrivateKeyFromPKCS8(derOf("client-rsa-pkcs8.key")),
                 util::InvalidStateError);
    EXPECT_THROW(PEM::ecPrivateKeyFromPKCS8(bytes({0x30, 0x00})), util::InvalidStateError);
}

TEST(PemTest, BlocksAcrossLineEndings) {
    std::string text = "junk\r-----BEGIN CERTIFICATE-----\rAAEC\r\n-----END CERTIFICATE-----\n"
                       "-----BEGIN X-----\nAw==\n-----END X-----";
    auto objects = PEM::readPEMObjects(text);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0], (PEM::PEMObject{"-----BEGIN CERTIFICATE-----", bytes({0, 1, 2})}));
    EXPECT_EQ(objects[1], (PEM::PEMObject{"-----BEGIN X-----", bytes({3})}));
    EXPECT_EQ(PEM::fromBegin("-----BEGIN certificate-----"), PEM::PEMType::CERTIFICATE_X509);
    EXPECT_EQ(PEM::fromBegin("-----BEGIN X-----"), std::nullopt);
}

} // namespace
} // namespace kelpforge::core::kube
