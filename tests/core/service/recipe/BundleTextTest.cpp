#include "core/service/recipe/BundleText.hpp"

#include "core/util/Errors.hpp"
#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace kelpforge::core::service::recipe {
namespace {

const std::string R = "\xEF\xBF\xBD"; // U+FFFD

struct DecodeCase {
    std::string name;
    std::string bytes;
    std::string text;
};

class BundleTextTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(BundleTextTest, decodesAsAUtf8LineReaderWould) {
    EXPECT_EQ(GetParam().text, BundleText::decode(GetParam().bytes));
}

// Each malformed sequence becomes one U+FFFD up to its first byte that cannot continue it.
INSTANTIATE_TEST_SUITE_P(
    Cases, BundleTextTest,
    testing::Values(DecodeCase{"wellFormedKeptAsIs", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                               "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                    DecodeCase{"loneContinuationAndInvalidLead",
                               "a\x80\xFF"
                               "b",
                               "a" + R + R + "b"},
                    DecodeCase{"overlongTwoBytes", "\xC0\xAF", R + R},
                    DecodeCase{"overlongThreeBytes", "\xE0\x80\xAF", R + R + R},
                    DecodeCase{"surrogate", "\xED\xA0\x80", R + R + R},
                    DecodeCase{"pastTheLastCodePoint", "\xF4\x90\x80\x80", R + R + R + R},
                    DecodeCase{"truncatedAtTheEnd", "x\xE2\x82", "x" + R},
                    DecodeCase{"truncatedBeforeAscii",
                               "\xF0\x9F\x98"
                               "a",
                               R + "a"},
                    DecodeCase{"everyLineEndBecomesLineFeed", "a\r\nb\rc\nd", "a\nb\nc\nd"},
                    DecodeCase{"twoCarriageReturnsAreTwoLines", "a\r\rb", "a\n\nb"},
                    DecodeCase{"onlyTheFinalLineEndDropped", "a\r\n\r\n", "a\n"},
                    DecodeCase{"lineEndAlone", "\r\n", ""}, DecodeCase{"empty", "", ""}),
    [](const auto& info) { return info.param.name; });

// Files are read without a stream: a file larger than one read, a missing one (the caller names
// it) and one that cannot be read (a folder).
TEST(BundleTextReadTest, readsAWholeFileAndTellsMissingFromUnreadable) {
    support::TemporaryFolder folder;
    std::string big(200000, 'y');
    EXPECT_EQ(big, BundleText::readFile(folder.write("big.yaml", big), "big"));
    EXPECT_EQ("", BundleText::readFile(folder.write("empty.yaml", ""), "empty"));
    // A file whose size the file system does not tell is read to its end all the same.
    auto status = BundleText::readFile("/proc/self/status", "status");
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(std::string::npos, status->find("\nVmRSS:")) << *status;
    EXPECT_EQ(std::nullopt, BundleText::readFile(folder.path() / "missing.yaml", "missing"));
    EXPECT_EQ(ENOENT, errno);
    try {
        (void)BundleText::readFile(folder.path(), "the folder");
        FAIL() << "a folder was read";
    } catch (const util::InvalidStateError& e) {
        EXPECT_STREQ("Can't read the folder: Is a directory", e.what());
    }
}

} // namespace
} // namespace kelpforge::core::service::recipe
