/*
 * Checks that SimpleCodec reads back what it ciphers, exchanges values with Maven in both
 * directions, returns or looks up text that holds no ciphered part, and refuses malformed input.
 * Many cases are table rows: a parameterized test takes one row and codec() builds a new codec for
 * it. encrypt gives Base64 text in braces, which inner() strips to look at the bytes. Failures
 * differ by type: InvalidArgumentError for a malformed value or a missing master password,
 * InvalidStateError for a wrong one.
 */
#include "tools/codec/simple/SimpleCodec.hpp"

#include "core/configuration/process/ProcessSettings.hpp"
#include "core/util/Base64.hpp"
#include "core/util/Errors.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unordered_set>

namespace kelpforge::tools::codec::simple {
namespace {

using core::configuration::ProcessSettings;
using core::util::Base64;
using core::util::InvalidArgumentError;
using core::util::InvalidStateError;

SimpleCodec codec(const std::string& master = "the master") {
    return SimpleCodec(SimpleCodecConfiguration::builder().masterPassword(master).build());
}

std::string inner(const std::string& ciphered) {
    EXPECT_TRUE(ciphered.starts_with("{") && ciphered.ends_with("}")) << ciphered;
    return ciphered.substr(1, ciphered.size() - 2);
}

std::string repeat(const std::string& text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += text;
    }
    return out;
}

// base64Length counts the characters between the braces. It follows from the layout: 8 bytes of
// salt, one byte of filler length, the ciphered text in 16-byte blocks, then filler up to a
// multiple of 16.
struct RoundTripCase {
    std::string name;
    std::string clearText;
    size_t base64Length;
};

class SimpleCodecRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(SimpleCodecRoundTripTest, DeciphersWhatItCiphersInTheStoredLayout) {
    const auto& c = GetParam();
    auto cipher = codec();
    auto first = cipher.encrypt(c.clearText);
    auto second = cipher.encrypt(c.clearText);
    EXPECT_NE(first, second) << "salt and filler are fresh for every value";
    EXPECT_EQ(first.size(), second.size());

    auto base64 = inner(first);
    EXPECT_EQ(c.base64Length, base64.size());
    // One line, however long: Maven takes a value with a line break for a plain password.
    EXPECT_EQ(std::string::npos, base64.find_first_of("\r\n"));
    auto bytes = Base64::decodeLenient(base64);
    // Byte 8 is read next, so nine bytes must be there. Salt and length byte take 9 and the
    // ciphered text a multiple of 16, which leaves 7 bytes of filler whatever the clear text.
    ASSERT_GE(bytes.size(), 9u);
    EXPECT_EQ(7, bytes[8]);
    EXPECT_EQ(0u, bytes.size() % 16);

    EXPECT_EQ(c.clearText, cipher.decrypt(first));
    std::string broken = base64;
    // The step is 78 because 76 characters are followed by the two just inserted. A value of 88
    // characters gets one break, at 76; those of 44 and 64 get none.
    for (size_t at = 76; at < broken.size(); at += 78) {
        broken.insert(at, "\r\n");
    }
    EXPECT_EQ(c.clearText, cipher.decrypt("{" + broken + "}")) << "as older versions wrote it";
}

// Padding adds 1 to 16 bytes. 31 bytes become 32, with 9 in front 41, filled to 48: 64 characters
// of Base64. 32 bytes become 48, then 57, filled to 64: 88 characters. 250 bytes become 256, then
// 265, filled to 272: 364 characters.
INSTANTIATE_TEST_SUITE_P(
    Table, SimpleCodecRoundTripTest,
    ::testing::Values(RoundTripCase{"empty", "", 44}, RoundTripCase{"oneCharacter", "x", 44},
                      RoundTripCase{"bytes31", std::string(31, 'a'), 64},
                      RoundTripCase{"bytes32", std::string(32, 'a'), 88},
                      // 100 characters of two and three bytes: 250 bytes of UTF-8.
                      RoundTripCase{"multiByte100", repeat("é☃", 50), 364}),
    [](const auto& info) { return info.param.name; });

// Values Maven itself ciphered (tests/tools/codec/simple/fixtures/make-maven-values): the master
// password under the fixed pass phrase, then passwords under that master password.
TEST(SimpleCodecMavenTest, DeciphersWhatMavenCiphered) {
    std::ifstream in(std::string(KELPFORGE_SOURCE_DIR) +
                     "/tests/tools/codec/simple/fixtures/maven-values.tsv");
    ASSERT_TRUE(in) << "fixture missing";
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        // A line holds master password, clear text and ciphered value, split by tabs. Without a
        // tab, tab is npos and tab + 1 wraps to 0, so the second search fails too and the ASSERT
        // reports the line.
        auto tab = line.find('\t');
        auto second = line.find('\t', tab + 1);
        ASSERT_NE(std::string::npos, second) << line;
        std::string master = line.substr(0, tab);
        std::string clear = line.substr(tab + 1, second - tab - 1);
        std::string ciphered = line.substr(second + 1);
        SCOPED_TRACE(clear);
        EXPECT_EQ(clear, codec(master).decrypt(ciphered));
        // And the reverse: Maven's reader takes the value on one line, as inside an XML file.
        auto ours = codec(master).encrypt(clear);
        EXPECT_EQ(clear, codec(master).decrypt(ours));
        ++count;
    }
    // Keeps an empty or cut-off fixture from passing unnoticed.
    EXPECT_GE(count, 2);
}

// Maven ciphers the master password itself under this phrase, so with another value neither side
// could read the other's settings-security.xml.
TEST(SimpleCodecMavenTest, TheMasterPasswordPassPhraseIsMavens) {
    EXPECT_EQ("settings.security", SimpleCodec::kSettingsSecurityPassPhrase);
}

struct PassThroughCase {
    std::string name;
    std::string value;
    std::optional<std::string> expected;
};

class SimpleCodecPassThroughTest : public ::testing::TestWithParam<PassThroughCase> {
protected:
    void SetUp() override {
        ::setenv("KELPFORGE_CODEC_TEST_VARIABLE", "from the environment", 1);
        ::unsetenv("KELPFORGE_CODEC_TEST_MISSING");
        // MISSING exists only as a setting, to show the fallback; VARIABLE exists in both places,
        // to show that the environment wins.
        ProcessSettings::set("env.KELPFORGE_CODEC_TEST_MISSING", "from the settings");
        ProcessSettings::set("env.KELPFORGE_CODEC_TEST_VARIABLE", "shadowed");
        ProcessSettings::set("codec.test.key", "a setting");
    }
    // The environment belongs to the whole process, so what SetUp put there, and in the settings,
    // is removed before another test runs.
    void TearDown() override {
        ::unsetenv("KELPFORGE_CODEC_TEST_VARIABLE");
        ProcessSettings::remove("env.KELPFORGE_CODEC_TEST_MISSING");
        ProcessSettings::remove("env.KELPFORGE_CODEC_TEST_VARIABLE");
        ProcessSettings::remove("codec.test.key");
    }
};

TEST_P(SimpleCodecPassThroughTest, GivesTheValueOrWhatItNames) {
    EXPECT_EQ(GetParam().expected, codec().decrypt(GetParam().value));
}

// Text comes back unchanged when nothing stands between the braces, the closing brace is escaped
// or it is absent. An env. name is sought in the environment first, then as a setting under its
// full name, prefix included.
INSTANTIATE_TEST_SUITE_P(
    Table, SimpleCodecPassThroughTest,
    ::testing::Values(PassThroughCase{"plainPassword", "plain password", "plain password"},
                      PassThroughCase{"emptyBraces", "{}", "{}"},
                      PassThroughCase{"oneCharacterEscapedClose", "{a\\}", "{a\\}"},
                      PassThroughCase{"openOnly", "x{abc", "x{abc"},
                      PassThroughCase{"environment", "${env.KELPFORGE_CODEC_TEST_VARIABLE}",
                                      "from the environment"},
                      PassThroughCase{"environmentMissingFallsBackToSetting",
                                      "${env.KELPFORGE_CODEC_TEST_MISSING}", "from the settings"},
                      PassThroughCase{"environmentMissingEverywhere",
                                      "${env.KELPFORGE_CODEC_NOWHERE}", std::nullopt},
                      PassThroughCase{"setting", "${codec.test.key}", "a setting"},
                      PassThroughCase{"settingMissing", "${codec.test.nowhere}", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(SimpleCodecTest, DeciphersOnlyTheFirstBracedPart) {
    auto cipher = codec();
    auto value = cipher.encrypt("inside");
    EXPECT_EQ("inside", cipher.decrypt("before " + value + " after {not this}"));
    EXPECT_EQ("inside", cipher.decrypt("\\" + value)) << "a backslash before { does not escape";
}

// A braced part holds at least one character, so in {}} the first closing brace is content and the
// second ends it. An escaped brace keeps its backslash. Values wrapped over several lines depend
// on line breaks being allowed.
TEST(SimpleCodecTest, BracedPartSkipsEscapedClosingBraces) {
    EXPECT_EQ("a\\}b", SimpleCodec::bracedPart("x{a\\}b}y"));
    EXPECT_EQ("}", SimpleCodec::bracedPart("{}}"));
    EXPECT_EQ(std::nullopt, SimpleCodec::bracedPart("{}"));
    EXPECT_EQ(std::nullopt, SimpleCodec::bracedPart("{a\\}"));
    EXPECT_EQ("a\nb", SimpleCodec::bracedPart("{a\nb}"));
}

TEST(SimpleCodecTest, AWrongMasterPasswordFailsThePaddingCheck) {
    // "pw" ciphered under "another master" with a fixed salt, made with the openssl command; under
    // "the master" its padding check fails (a fresh value would pass it once in 256 runs).
    const std::string value = "{AQIDBAUGBwgHie9UEABbGp4YxolLcM4VUQAAAAAAAAA=}";
    // Shows that the value itself can be read, so the failure below comes from the master password
    // alone.
    EXPECT_EQ("pw", codec("another master").decrypt(value));
    try {
        (void)codec("the master").decrypt(value);
        FAIL() << "deciphered";
    } catch (const InvalidStateError& e) {
        EXPECT_STREQ("Can't decrypt the value", e.what());
        // The outer message is fixed text; details sit in the cause, so that is where the master
        // password must not show up.
        ASSERT_NE(nullptr, e.cause());
        EXPECT_EQ(std::string::npos, core::util::errors::message(e.cause()).find("the master"));
    }
    // Whatever a wrong key gives when the padding happens to pass, it is not the clear text.
    for (int i = 0; i < 8; ++i) {
        // Each round has a fresh salt. Both outcomes are accepted: an InvalidStateError, or a
        // result that differs from the clear text.
        auto other = codec("right").encrypt("the clear text");
        try {
            EXPECT_NE("the clear text", codec("wrong").decrypt(other));
        } catch (const InvalidStateError&) {
        }
    }
}

struct RefusalCase {
    std::string name;
    std::string value;
    std::string message; // empty: only the kind is checked
};

class SimpleCodecRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SimpleCodecRefusalTest, RefusesWithAnInvalidArgumentError) {
    // An exception of another type is not caught here and fails the test.
    try {
        (void)codec().decrypt(GetParam().value);
        FAIL() << "accepted";
    } catch (const InvalidArgumentError& e) {
        if (!GetParam().message.empty()) {
            EXPECT_EQ(GetParam().message, e.what());
        }
        EXPECT_EQ(std::string::npos, std::string(e.what()).find("the master"));
    }
}

// AAAA gives 3 bytes, fewer than the 9 of salt and length byte. In AAAAA the fifth character
// carries 6 bits, too few for a byte. 0xF0 as a signed byte is -16; it has its own literal because
// a hex escape would swallow the digits after it.
INSTANTIATE_TEST_SUITE_P(
    Table, SimpleCodecRefusalTest,
    ::testing::Values(
        RefusalCase{"otherCipher", "{[type=aes]abcd}",
                    "Unsupported encryption for {[type=aes]abcd}"},
        RefusalCase{"otherCipherAroundText", "x {[name=x,type=y]z} y",
                    "Unsupported encryption for x {[name=x,type=y]z} y"},
        RefusalCase{"tooShort", "{AAAA}", ""}, RefusalCase{"singleCharacterUnit", "{AAAAA}", ""},
        RefusalCase{"misplacedPadding", "{A===}", ""},
        // Nine bytes whose filler length (byte 8) is 100: longer than the value.
        RefusalCase{"fillerTooLong", "{" + Base64::encodeMime(std::string(8, 'x') + "d") + "}", ""},
        RefusalCase{"fillerNegative",
                    "{" + Base64::encodeMime(std::string(8, 'x') + "\xF0" + "1234567") + "}", ""}),
    [](const auto& info) { return info.param.name; });

TEST(SimpleCodecTest, RequiresAMasterPassword) {
    try {
        SimpleCodec cipher{SimpleCodecConfiguration{}};
        FAIL() << "created";
    } catch (const InvalidArgumentError& e) {
        EXPECT_STREQ("No master password set", e.what());
    }
    // An empty password counts as set; only an absent one is refused.
    EXPECT_NO_THROW(SimpleCodec{SimpleCodecConfiguration(std::string())});
}

TEST(SimpleCodecConfigurationTest, TextFormsMaskThePasswordAndEqualityCoversIt) {
    auto builder = SimpleCodecConfiguration::builder().masterPassword("hunter2");
    EXPECT_EQ("SimpleCodecConfiguration.SimpleCodecConfigurationBuilder(masterPassword=***)",
              builder.toString());
    EXPECT_EQ("SimpleCodecConfiguration(masterPassword=***)", builder.build().toString());
    EXPECT_EQ("SimpleCodecConfiguration(masterPassword=null)",
              SimpleCodecConfiguration{}.toString());
    EXPECT_EQ("SimpleCodecConfiguration.SimpleCodecConfigurationBuilder(masterPassword=null)",
              SimpleCodecConfiguration::builder().toString());
    // Equality looks at the real password: hunter2 and hunter3 have the same masked text but must
    // differ. Equal configurations must also hash alike.
    EXPECT_EQ(builder.build(), SimpleCodecConfiguration(std::string("hunter2")));
    EXPECT_EQ(builder.build().hashCode(),
              SimpleCodecConfiguration(std::string("hunter2")).hashCode());
    EXPECT_NE(builder.build(), SimpleCodecConfiguration{});
    EXPECT_NE(builder.build(), SimpleCodecConfiguration(std::string("hunter3")));
}

} // namespace
} // namespace kelpforge::tools::codec::simple
