/*
 * Checks the parser for the properties line format on text held in memory and on files. Bad
 * content makes parse throw InvalidArgumentError, while readFile reports its failures, bad content
 * included, as InvalidStateError.
 */
#include "core/configuration/process/Properties.hpp"
#include "core/util/Errors.hpp"
#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kelpforge::core::configuration {
namespace {

using Map = std::map<std::string, std::string>;

TEST(PropertiesTest, ReadsTheLineFormat) {
    std::string text = "# comment\n"
                       "  ! another\n"
                       "\n"
                       "a=1\n"
                       "b : two  \n"
                       "c three\n"
                       "d\\ e=f\n"
                       "long = first \\\n"
                       "       second\n"
                       "esc=\\t\\n\\u00e9\\x\n"
                       "a=last\r\n"
                       "empty=\n"
                       "solo";
    // The second "a" replaces the first, and its carriage return is dropped. Blanks around a
    // separator go, but those ending "two  " stay. A continued line loses its leading blanks, so
    // the space in "first second" is the one before the backslash. The unknown escape \x yields a
    // plain x.
    EXPECT_EQ(Properties::parse(text), (Map{{"a", "last"},
                                            {"b", "two  "},
                                            {"c", "three"},
                                            {"d e", "f"},
                                            {"long", "first second"},
                                            {"esc", "\t\n\xC3\xA9x"},
                                            {"empty", ""},
                                            {"solo", ""}}));
}

TEST(PropertiesTest, CombinesSurrogatePairs) {
    // The two halves combine as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as one four-byte
    // UTF-8 sequence.
    EXPECT_EQ(Properties::parse("k=\\uD83D\\uDE00").at("k"), "\xF0\x9F\x98\x80");
}

TEST(PropertiesTest, RefusesBadInput) {
    // 0xC3 opens a two-byte sequence, and 0x28 is not a continuation byte.
    EXPECT_THROW(Properties::parse("k=\xC3\x28"), util::InvalidArgumentError);
    EXPECT_THROW(Properties::parse("k=\\u12"), util::InvalidArgumentError);
}

TEST(PropertiesTest, FileErrorsNameTheFile) {
    support::TemporaryFolder temporary("props");
    const std::filesystem::path& dir = temporary.path();
    try {
        Properties::readFile(dir / "missing.properties");
        // Without this the test would pass when nothing is thrown.
        FAIL();
    } catch (const util::InvalidStateError& e) {
        EXPECT_NE(std::string(e.what()).find("missing.properties"), std::string::npos);
    }
    EXPECT_THROW(Properties::readFile(dir), util::InvalidStateError);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(dir / "latin1.properties") << "k=\xE9\n";
    EXPECT_THROW(Properties::readFile(dir / "latin1.properties"), util::InvalidStateError);
}

} // namespace
} // namespace kelpforge::core::configuration
