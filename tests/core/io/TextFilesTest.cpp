/*
 * Overwrites an existing file and then aims at a folder that does not exist, so that writeText is
 * seen both replacing content and reporting failure as an InvalidStateError wrapping the IoError.
 */
#include "core/io/TextFiles.hpp"
#include "core/lang/Errors.hpp"

#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

namespace kelpforge::core::io {
namespace {

TEST(TextFilesTest, ReplacesTheContentAndNamesTheFileItCannotWrite) {
    support::TemporaryFolder folder;
    auto file = folder.write("out.txt", "an older and longer content");
    // The new text is shorter than the old, so a write without truncation would leave a tail.
    writeText(file, "new");
    EXPECT_EQ("new", support::TemporaryFolder::read(file));

    auto missing = folder.path() / "no-such-folder" / "out.txt";
    try {
        writeText(missing, "text");
        FAIL() << "no failure";
    } catch (const lang::InvalidStateError& e) {
        EXPECT_EQ("Can't write '" + missing.string() + "'", std::string(e.what()));
        ASSERT_TRUE(e.cause());
        EXPECT_THROW(std::rethrow_exception(e.cause()), lang::IoError);
    }
    EXPECT_FALSE(std::filesystem::exists(missing));
}

} // namespace
} // namespace kelpforge::core::io
