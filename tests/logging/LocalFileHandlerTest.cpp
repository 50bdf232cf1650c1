/*
 * Drives a LocalFileHandler through its life: settings checked at construction, a file opened by
 * the first record that gets through, later records appended or moved to another file by size or
 * date, and closing. Handlers mostly come from make, which takes a map of setting suffixes; the
 * tests then move the clock now_, publish short texts and compare names and contents under logs().
 * Whether the clock moves before or after a record decides which file the record lands in. Bad
 * settings surface as exceptions from make, later failures as text in reports().
 */
#include "logging/LocalFileHandler.hpp"

#include "core/util/Errors.hpp"
#include "support/FileHandlerFixture.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace kelpforge::logging {
namespace {

using namespace std::chrono;
using Strings = std::vector<std::string>;
using support::FileHandlerFixture;
using support::ScopedSettings;

const sys_days kMarch7 = 2024y / March / 7;
const sys_days kMarch8 = 2024y / March / 8;

class LocalFileHandlerTest : public FileHandlerFixture {};

TEST_F(LocalFileHandlerTest, DefaultPatternUnderApplicationBase) {
    ScopedSettings settings;
    settings.set("application.base", dir_.path().string());
    // The lookup answers nullopt to whatever is asked, so the handler runs on its defaults alone.
    LocalFileHandler handler([](const std::string&) { return std::nullopt; }, platform());
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "logs")) << "nothing before a record";
    handler.publish(LogRecord(Level::INFO, std::string("first")));
    // The default pattern is relative to application.base and gives logs/logs.<date>.<index>.log,
    // with the index padded to three digits.
    auto file = dir_.path() / "logs/logs.2024-03-07.000.log";
    EXPECT_EQ(handler.getCurrentFile().value(), file);
    EXPECT_NE(read(file).find("[INFO][null] first\n"), std::string::npos) << "inline by default";
}

TEST_F(LocalFileHandlerTest, ReferencesWithoutValueStayAsWritten) {
    ScopedSettings settings;
    settings.set("kelpforge.test.folder", "from-setting");
    // replace deals only with ${...}; the %s and %03d conversions pass through for the later step
    // that fills in date and index.
    EXPECT_EQ(LocalFileHandler::replace("${nothing.here}/x.%s.%03d.log"),
              "${nothing.here}/x.%s.%03d.log");
    // A reference without its closing brace is plain text, and so is the empty ${} in the next
    // check.
    EXPECT_EQ(LocalFileHandler::replace("${abc/x.%s.log"), "${abc/x.%s.log");
    EXPECT_EQ(LocalFileHandler::replace("a/${kelpforge.test.folder}/${}/b"),
              "a/from-setting/${}/b");
    // A name that isn't a setting is looked up among the environment variables.
    EXPECT_EQ(LocalFileHandler::replace("${HOME}"), std::getenv("HOME"));
}

TEST_F(LocalFileHandlerTest, SizeLimitMovesTheNextRecordToTheNextIndex) {
    // The size is checked before a record is written, and a record isn't split. With 60-byte
    // records, the second finds 60 of 100 bytes used and still goes in, which makes 120; the third
    // finds the limit passed and opens index 001.
    auto handler = make({{".limit", "100"}});
    for (int i = 0; i < 3; ++i) {
        publish(*handler, std::string(59, 'a' + static_cast<char>(i)) + "\n");
    }
    EXPECT_EQ(names(logs()), (Strings{"app.2024-03-07.000.log", "app.2024-03-07.001.log"}));
    EXPECT_EQ(read(logs() / "app.2024-03-07.000.log").size(), 120u);
    EXPECT_EQ(read(logs() / "app.2024-03-07.001.log"), std::string(59, 'c') + "\n");
}

TEST_F(LocalFileHandlerTest, LimitAboveTwoGigabytesIsKept) {
    // Five billion doesn't fit in 32 bits, so the limit has to be read as a wider number.
    auto handler = make({{".limit", "5000000000"}});
    publish(*handler, "x");
    EXPECT_EQ(names(logs()).size(), 1u);
}

TEST_F(LocalFileHandlerTest, NoLimitRotatesOnlyOnDate) {
    // Zero turns the size limit off: 50 records of 100 bytes stay in one file until the date
    // changes.
    auto handler = make({{".limit", "0"}});
    for (int i = 0; i < 50; ++i) {
        publish(*handler, std::string(100, 'x'));
    }
    EXPECT_EQ(names(logs()).size(), 1u);
    now_ = millis(kMarch8);
    publish(*handler, "next day");
    EXPECT_EQ(names(logs()), (Strings{"app.2024-03-07.000.log", "app.2024-03-08.000.log"}));
}

TEST_F(LocalFileHandlerTest, NewDateRestartsTheIndex) {
    // The first record fills the file to exactly 10 bytes, and reaching the limit is enough to
    // send the next one to index 001. The new date then starts again at 000 instead of going on to
    // 002.
    auto handler = make({{".limit", "10"}});
    publish(*handler, "0123456789");
    publish(*handler, "second file");
    now_ = millis(kMarch8);
    publish(*handler, "new day");
    EXPECT_EQ(names(logs()), (Strings{"app.2024-03-07.000.log", "app.2024-03-07.001.log",
                                      "app.2024-03-08.000.log"}));
    EXPECT_EQ(read(logs() / "app.2024-03-08.000.log"), "new day");
}

TEST_F(LocalFileHandlerTest, FirstFileIsNamedAfterTheCreationDate) {
    auto handler = make({});
    // The clock moves after construction but before the first record. The name was already settled
    // when the handler was made, so "first" goes to the file of 7 March, and only the second
    // record brings the change of date.
    now_ = millis(kMarch8);
    publish(*handler, "first");
    publish(*handler, "second");
    EXPECT_EQ(read(logs() / "app.2024-03-07.000.log"), "first");
    EXPECT_EQ(read(logs() / "app.2024-03-08.000.log"), "second");
}

TEST_F(LocalFileHandlerTest, NoRotationKeepsTheFirstFile) {
    // The flag is read without regard to case, and it overrules both causes of rotation: the file
    // is over its 5-byte limit and the day has changed, yet "later" is appended.
    auto handler = make({{".noRotation", "TRUE"}, {".limit", "5"}});
    publish(*handler, "1234567890");
    now_ = millis(kMarch8);
    publish(*handler, "later");
    EXPECT_EQ(names(logs()), (Strings{"app.2024-03-07.000.log"}));
    EXPECT_EQ(read(logs() / "app.2024-03-07.000.log"), "1234567890later");
}

// Without .overwrite, the handler takes the first index whose file doesn't exist. Here 000 and 001
// are taken, so the record goes to 002 and the old files keep their contents.
TEST_F(LocalFileHandlerTest, ExistingFilesAreSkippedWithoutOverwrite) {
    write(logs() / "app.2024-03-07.000.log", "old 0");
    write(logs() / "app.2024-03-07.001.log", "old 1");
    auto handler = make({});
    publish(*handler, "new");
    EXPECT_EQ(read(logs() / "app.2024-03-07.000.log"), "old 0");
    EXPECT_EQ(read(logs() / "app.2024-03-07.002.log"), "new");
}

TEST_F(LocalFileHandlerTest, SkippingContinuesAfterASizeRotation) {
    write(logs() / "app.2024-03-07.001.log", "taken");
    // "abc" fills index 000 to the limit. The next index, 001, belongs to an existing file, so the
    // rotation has to look further and ends at 002.
    auto handler = make({{".limit", "3"}});
    publish(*handler, "abc");
    publish(*handler, "def");
    EXPECT_EQ(read(logs() / "app.2024-03-07.001.log"), "taken");
    EXPECT_EQ(read(logs() / "app.2024-03-07.002.log"), "def");
}

struct RestartCase {
    const char* label;
    // Value given to .truncateIfExists, which decides whether the text already in the reused file
    // survives.
    const char* truncate;
    const char* expected;
};

class RestartTest : public FileHandlerFixture, public ::testing::WithParamInterface<RestartCase> {};

// With .overwrite on, an existing file no longer makes the handler skip its index, so 000 is used
// again and no second file appears.
TEST_P(RestartTest, OverwriteReusesIndexZero) {
    write(logs() / "app.2024-03-07.000.log", "old;");
    auto handler = make({{".overwrite", "true"}, {".truncateIfExists", GetParam().truncate}});
    publish(*handler, "new");
    EXPECT_EQ(read(logs() / "app.2024-03-07.000.log"), GetParam().expected);
    EXPECT_EQ(names(logs()).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RestartTest,
                         ::testing::Values(RestartCase{"Appends", "false", "old;new"},
                                           RestartCase{"Truncates", "true", "new"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(LocalFileHandlerTest, PatternWithoutIndexAppendsToTheOneFile) {
    write(logs() / "app.2024-03-07.log", "old;");
    // With no %d in the pattern, a rotation on the same day leads back to the same name. The limit
    // of 4 is reached at once, but the file must be continued, neither truncated nor skipped.
    auto handler = make({{".filenamePattern", (logs() / "app.%s.log").string()}, {".limit", "4"}});
    publish(*handler, "1234");
    publish(*handler, "5678");
    EXPECT_EQ(names(logs()), (Strings{"app.2024-03-07.log"}));
    EXPECT_EQ(read(logs() / "app.2024-03-07.log"), "old;12345678");
}

TEST_F(LocalFileHandlerTest, MinuteMarkerNamesAFilePerMinuteAndMatchesThem) {
    // Five minutes past 14:00, as now_ counts in milliseconds.
    now_ = millis(kMarch7, 14h) + 5 * 60000;
    // The letters Hm directly after %s belong to the conversion: they add hour and minute to the
    // date and don't appear in the name themselves.
    auto handler = make({{".filenamePattern", (logs() / "app.%sHm.%03d.log").string()}});
    publish(*handler, "a");
    publish(*handler, "b");
    // One minute later the date text differs, which counts as a change of date: a new file is
    // opened and its index starts at 000.
    now_ += 60000;
    publish(*handler, "c");
    EXPECT_EQ(names(logs()),
              (Strings{"app.2024-03-07-14-05.000.log", "app.2024-03-07-14-06.000.log"}));
    // The pattern describes the bare file name, without its folder, and expects the date in the
    // form the marker gives it; a name with the day alone doesn't match.
    std::regex match(handler->getLogFilePattern());
    EXPECT_TRUE(std::regex_match("app.2024-03-07-14-05.000.log", match));
    EXPECT_FALSE(std::regex_match("app.2024-03-07.000.log", match));
    EXPECT_FALSE(std::regex_match("appX2024-03-07-14-05.000.log", match)) << "dots are literal";
}

TEST_F(LocalFileHandlerTest, HourMarkerNamesByHour) {
    now_ = millis(kMarch7, 9h);
    // H alone adds only the hour, in two digits, while %d without a width writes the index
    // unpadded, hence "09.0".
    auto handler = make({{".filenamePattern", (logs() / "app.%sH.%d.log").string()}});
    publish(*handler, "a");
    EXPECT_EQ(names(logs()), (Strings{"app.2024-03-07-09.0.log"}));
    EXPECT_TRUE(
        std::regex_match("app.2024-03-07-09.0.log", std::regex(handler->getLogFilePattern())));
}

struct BufferCase {
    const char* label;
    // nullptr leaves the setting out, so that the default applies.
    const char* bufferSize;
    size_t visibleBeforeClose; // bytes in the file after three 10-byte records
};

class BufferSizeTest : public FileHandlerFixture,
                       public ::testing::WithParamInterface<BufferCase> {};

TEST_P(BufferSizeTest, DecidesWhenRecordsReachTheFile) {
    std::map<std::string, std::string> settings;
    if (GetParam().bufferSize != nullptr) {
        settings[".bufferSize"] = GetParam().bufferSize;
    }
    auto handler = make(settings);
    for (int i = 0; i < 3; ++i) {
        publish(*handler, "0123456789");
    }
    // Read before close, so that the size shows what has been written out so far; after close the
    // full 30 bytes must be there, whatever the buffer size.
    auto file = handler->getCurrentFile().value();
    EXPECT_EQ(read(file).size(), GetParam().visibleBeforeClose);
    handler->close();
    EXPECT_EQ(read(file).size(), 30u);
}

// With a buffer of 25, two records make 20 bytes; the third would not fit, so those 20 are written
// out and the new 10 wait. Zero doesn't mean unbuffered: the records are held until close. A
// negative size flushes after each record, as the default does, and a malformed one falls back to
// that default instead of failing.
INSTANTIATE_TEST_SUITE_P(Cases, BufferSizeTest,
                         ::testing::Values(BufferCase{"DefaultFlushesEachRecord", nullptr, 30},
                                           BufferCase{"NegativeFlushesEachRecord", "-5", 30},
                                           BufferCase{"MalformedKeepsTheDefault", "abc", 30},
                                           BufferCase{"ZeroHoldsInTheWriter", "0", 0},
                                           BufferCase{"SmallBufferWritesWhenFull", "25", 20},
                                           BufferCase{"LargeBufferHoldsAll", "4096", 0}),
                         [](const auto& info) { return std::string(info.param.label); });

struct SettingCase {
    const char* label;
    // Appended to LocalFileHandler::kPrefix to give the full name of the setting, which the error
    // message must contain.
    const char* suffix;
    const char* value;
    const char* error; // nullptr: accepted
};

class SettingsTest : public FileHandlerFixture,
                     public ::testing::WithParamInterface<SettingCase> {};

TEST_P(SettingsTest, AreCheckedAtConstruction) {
    const SettingCase& c = GetParam();
    std::map<std::string, std::string> settings{{c.suffix, c.value}};
    if (c.error == nullptr) {
        // Construction alone is enough for the check; no record is published and no file content
        // matters.
        EXPECT_NO_THROW(make(settings));
        return;
    }
    try {
        make(settings);
        FAIL() << "expected an error";
    } catch (const core::util::InvalidArgumentError& e) {
        std::string message = e.what();
        EXPECT_NE(message.find(std::string(LocalFileHandler::kPrefix) + c.suffix),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find(c.error), std::string::npos) << message;
    }
}

// Numbers may carry a sign but no blanks. Durations may be in lower case, fractional or negative,
// but a T needs a part after it ("P1DT" fails) and the units must come in order ("PT1S2M" fails).
// In a pattern, date and index may stand in either order and %% is a literal percent sign, while
// an unknown conversion or a lone % at the end is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsTest,
    ::testing::Values(
        SettingCase{"LimitNotANumber", ".limit", "abc", "write a decimal integer"},
        SettingCase{"LimitWithBlanks", ".limit", " 10", "write a decimal integer"},
        SettingCase{"LimitSigned", ".limit", "+10", nullptr},
        SettingCase{"DurationMinute", ".dateCheckInterval", "PT1M", nullptr},
        SettingCase{"DurationLowerCase", ".archiveOlderThan", "p1dt2h", nullptr},
        SettingCase{"DurationFraction", ".purgeOlderThan", "PT0.5S", nullptr},
        SettingCase{"DurationNegative", ".archiveOlderThan", "-PT5S", nullptr},
        SettingCase{"DurationNotIso", ".dateCheckInterval", "5s", "ISO 8601 duration"},
        SettingCase{"DurationEmptyTime", ".purgeOlderThan", "P1DT", "ISO 8601 duration"},
        SettingCase{"DurationOutOfOrder", ".purgeOlderThan", "PT1S2M", "ISO 8601 duration"},
        SettingCase{"MaxArchivesNotANumber", ".maxArchives", "many", "write a decimal integer"},
        SettingCase{"PatternUnknownConversion", ".filenamePattern", "logs/%x.log", "use %s"},
        SettingCase{"PatternLonePercent", ".filenamePattern", "logs/app%", "'%' ends it"},
        SettingCase{"PatternIndexFirst", ".filenamePattern", "logs/%03d-%s.log", nullptr},
        SettingCase{"PatternEscapedPercent", ".filenamePattern", "logs/100%%.%s.log", nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

struct CompressionCase {
    const char* label;
    const char* format;
    const char* level;
    bool accepted;
};

class CompressionLevelTest : public FileHandlerFixture,
                             public ::testing::WithParamInterface<CompressionCase> {};

// The level is the deflate level of zip archives: gzip archives never use it.
TEST_P(CompressionLevelTest, IsCheckedForZipArchivesOnly) {
    const CompressionCase& c = GetParam();
    std::map<std::string, std::string> settings{{".archiveFormat", c.format},
                                                {".compressionLevel", c.level}};
    if (c.accepted) {
        EXPECT_NO_THROW(make(settings));
        return;
    }
    try {
        make(settings);
        FAIL() << "expected an error";
    } catch (const core::util::InvalidArgumentError& e) {
        // The whole message is compared, so a change to its wording in the handler has to be made
        // here too.
        EXPECT_EQ(std::string(e.what()), std::string("Bad value '") + c.level + "' for " +
                                             LocalFileHandler::kPrefix +
                                             ".compressionLevel: use -1 (zlib's default) or 0 to "
                                             "9 for zip archives");
    }
}

// Only gzip, in upper or lower case, escapes the check. Other text counts as zip, which is why
// "archive" with level 42 is refused. The accepted range runs from -1 to 9, and the rows test both
// ends and the values just outside.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompressionLevelTest,
    ::testing::Values(CompressionCase{"GzipIgnoresIt", "gzip", "10", true},
                      CompressionCase{"UpperCaseGzipIgnoresIt", "GZIP", "-2", true},
                      CompressionCase{"ZipTooHigh", "zip", "10", false},
                      CompressionCase{"ZipTooLow", "zip", "-2", false},
                      CompressionCase{"OtherFormatIsZip", "archive", "42", false},
                      CompressionCase{"ZipDefault", "zip", "-1", true},
                      CompressionCase{"ZipStore", "zip", "0", true},
                      CompressionCase{"ZipBest", "ZIP", "9", true}),
    [](const auto& info) { return std::string(info.param.label); });

// The hour marker in a folder means what it means in the file name: a folder per hour, the
// files in it starting again at index 000.
TEST_F(LocalFileHandlerTest, HourMarkerInAFolderChangesTheFolderEveryHour) {
    now_ = millis(kMarch7, 9h);
    auto handler = make({{".filenamePattern", (logs() / "%sH/app.%s.%03d.log").string()}});
    publish(*handler, "nine");
    // One hour in milliseconds. The file name holds only the day and stays the same, so it is the
    // folder that makes the handler rotate.
    now_ += 3600000;
    publish(*handler, "ten");
    EXPECT_EQ(names(logs()), (Strings{"2024-03-07-09", "2024-03-07-10"}));
    EXPECT_EQ(read(logs() / "2024-03-07-09/app.2024-03-07.000.log"), "nine");
    EXPECT_EQ(read(logs() / "2024-03-07-10/app.2024-03-07.000.log"), "ten");
    // The hour is part of the folder only, so the file name pattern must accept the plain day.
    EXPECT_TRUE(
        std::regex_match("app.2024-03-07.000.log", std::regex(handler->getLogFilePattern())));
}

TEST_F(LocalFileHandlerTest, MinuteMarkerInAFolderAndTheDayInTheName) {
    now_ = millis(kMarch7, 14h) + 5 * 60000;
    // The two %s are formatted separately: the first has the marker and gives day, hour and
    // minute, the second gives the day alone.
    auto handler = make({{".filenamePattern", (logs() / "%sHm/%s-%d.log").string()}});
    publish(*handler, "a");
    EXPECT_EQ(read(logs() / "2024-03-07-14-05/2024-03-07-0.log"), "a");
}

TEST_F(LocalFileHandlerTest, IndexFirstPatternTakesTheDateToo) {
    // Values go to the conversions by kind, not by position: %03d gets the index even though it
    // comes before %s.
    auto handler = make({{".filenamePattern", (logs() / "%03d-%s.log").string()}});
    publish(*handler, "x");
    EXPECT_EQ(names(logs()), (Strings{"000-2024-03-07.log"}));
}

// Records on the same date don't reopen a closed handler. The first one dropped is reported with
// code 1 and its text; the second is dropped silently, so that a busy program doesn't flood the
// error output.
TEST_F(LocalFileHandlerTest, AfterCloseRecordsAreReportedOnceAndDropped) {
    auto handler = make({});
    publish(*handler, "before");
    handler->close();
    publish(*handler, "after 1");
    publish(*handler, "after 2");
    EXPECT_EQ(read(logs() / "app.2024-03-07.000.log"), "before");
    EXPECT_EQ(reports(), std::string(ErrorReporter::kPrefix) +
                             ": 1: LocalFileHandler is closed or not yet initialized, unable to "
                             "log [after 1]\n");
}

TEST_F(LocalFileHandlerTest, ClosedHandlerOpensAgainOnANewDate) {
    auto handler = make({});
    publish(*handler, "before");
    handler->close();
    // A change of date makes the handler open its next file even after close, in contrast to
    // records of the same date, which are dropped.
    now_ = millis(kMarch8);
    publish(*handler, "next day");
    EXPECT_EQ(read(logs() / "app.2024-03-08.000.log"), "next day");
}

TEST_F(LocalFileHandlerTest, DirectoryThatCannotBeCreatedIsReported) {
    // An ordinary file stands where the path needs a folder, so creating the directories below it
    // must fail.
    write(dir_.path() / "plain-file", "x");
    auto handler =
        make({{".filenamePattern", (dir_.path() / "plain-file/logs/a.%s.%d.log").string()}});
    publish(*handler, "lost");
    publish(*handler, "lost too");
    // rfind with position 0 tests only the start of the text, so the path and the rest of the
    // report are left open.
    EXPECT_EQ(reports().rfind(std::string(ErrorReporter::kPrefix) + ": 4: Unable to create [", 0),
              0u)
        << reports();
    // The failed opening must not leave behind the name of a file that doesn't exist.
    EXPECT_FALSE(handler->getCurrentFile());
}

TEST_F(LocalFileHandlerTest, RecordsBelowTheThresholdOpenNothing) {
    auto handler = make({});
    // The level is checked before the file is opened: the INFO record doesn't even create the
    // folder, and the WARNING record then opens the file as the first one.
    handler->setLevel(Level::WARNING);
    publish(*handler, "info");
    EXPECT_FALSE(std::filesystem::exists(logs()));
    publish(*handler, "warning", Level::WARNING);
    EXPECT_EQ(read(logs() / "app.2024-03-07.000.log"), "warning");
}

TEST_F(LocalFileHandlerTest, EncodingAppliesToTheFile) {
    auto handler = make({});
    handler->setEncoding(std::string("ISO-8859-1"));
    // The text is UTF-8. The two bytes of the accented e become the single byte E9 in ISO-8859-1,
    // and the euro sign, which that encoding lacks, becomes a question mark.
    publish(*handler, "caf\xc3\xa9 \xe2\x82\xac");
    EXPECT_EQ(read(logs() / "app.2024-03-07.000.log"), "caf\xe9 ?");
}

} // namespace
} // namespace kelpforge::logging
