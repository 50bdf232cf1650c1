/*
 * Checks file digests against known values and against OpenSSL's one-call digest, then the reading
 * of published checksum texts and the comparison of the two. Files are written to a temporary
 * folder that belongs to the single test.
 */
#include "core/util/Checksums.hpp"
#include "core/util/Errors.hpp"
#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>

namespace kelpforge::core::util::checksums {
namespace {

struct DigestCase {
    std::string name;
    // The function that yields the algorithm, called only when the test runs and not while the
    // table is built.
    const EVP_MD* (*md)();
    std::string content;
    std::string digest;
};

class ChecksumsDigestTest : public testing::TestWithParam<DigestCase> {};

// The case name serves both as the test's name and as the algorithm label given to ofFile().
TEST_P(ChecksumsDigestTest, DigestsAFileInLowerCaseHex) {
    const DigestCase& c = GetParam();
    support::TemporaryFolder folder("checksums");
    auto file = folder.write("artifact", c.content);
    EXPECT_EQ(ofFile(file, c.md(), c.name), c.digest);
}

INSTANTIATE_TEST_SUITE_P(
    KnownVectors, ChecksumsDigestTest,
    testing::Values(DigestCase{"MD5", EVP_md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
                    DigestCase{"SHA1", EVP_sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
                    DigestCase{"SHA256", EVP_sha256, "abc",
                               "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                    DigestCase{"SHA1Empty", EVP_sha1, "",
                               "da39a3ee5e6b4b0d3255bfef95601890afd80709"}),
    [](const auto& info) { return info.param.name; });

// A file longer than one read slice, whose end does not fall on a slice boundary.
TEST(ChecksumsTest, DigestsAFileSliceBySlice) {
    support::TemporaryFolder folder("checksums");
    std::string content;
    // The letters repeat every 26 bytes, so a slice that is lost, repeated or cut short changes
    // the digest.
    for (int i = 0; i < 150'001; ++i) {
        content += static_cast<char>('a' + i % 26);
    }
    auto file = folder.write("large", content);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    // The expected value comes from digesting the whole content in memory at once, without the
    // code under test reading the file.
    ASSERT_EQ(
        EVP_Digest(content.data(), content.size(), digest.data(), &size, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(ofFile(file, EVP_sha256(), "SHA-256"), hex(digest.data(), size));
}

// A missing file must not pass for an empty one, which has a valid digest of its own.
TEST(ChecksumsTest, RefusesAFileItCannotRead) {
    support::TemporaryFolder folder("checksums");
    EXPECT_THROW(ofFile(folder.path() / "missing", EVP_sha1(), "SHA-1"), InvalidStateError);
}

// Leading white space is skipped, the word ends at the next white space, and upper case is lowered
// to match ofFile(). A blank text gives an empty digest and no error.
TEST(ChecksumsTest, ReadsTheFirstWordOfAChecksumFile) {
    const std::pair<std::string, std::string> cases[] = {
        {"a9993e364706816aba3e25717850c26c9cd0d89d", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"A9993E36  kelpforge-1.0.jar\n", "a9993e36"},
        {"\n\t  abc\r\n", "abc"},
        {"abc\tdef", "abc"},
        {"", ""},
        {" \n", ""},
    };
    for (const auto& [text, digest] : cases) {
        EXPECT_EQ(published(text), digest) << "checksum file: " << text;
    }
}

TEST(ChecksumsTest, ComparesAFileWithItsPublishedDigest) {
    support::TemporaryFolder folder("checksums");
    auto file = folder.write("artifact", "abc");
    // The published text is in upper case and followed by a file name, so it matches only after
    // being reduced to its first word.
    auto same = compare(file, EVP_sha1(), "SHA-1", "A9993E364706816ABA3E25717850C26C9CD0D89D *x\n");
    EXPECT_TRUE(same.matches());
    // A mismatch is a result and not an exception, and it keeps both digests for the caller to
    // report.
    auto other = compare(file, EVP_sha1(), "SHA-1", "0000");
    EXPECT_FALSE(other.matches());
    EXPECT_EQ(other.expected, "0000");
    EXPECT_EQ(other.actual, "a9993e364706816aba3e25717850c26c9cd0d89d");
}

} // namespace
} // namespace kelpforge::core::util::checksums
