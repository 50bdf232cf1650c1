/*
 * Checks what a LocalFileHandler does with older files when it opens or rotates its log: old logs
 * are packed into gzip or zip archives, and archives are deleted by age or number. The tests lay
 * out files, set their times relative to now_, create the handler and publish a record, which
 * starts the pass. The order matters: files and times must be in place before that record. Helpers
 * unpack the archives again, so that contents are compared and not just names.
 */
#include "logging/LocalFileHandler.hpp"

#include "support/FileHandlerFixture.hpp"

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

namespace kelpforge::logging {
namespace {

using Strings = std::vector<std::string>;
using support::FileHandlerFixture;

// Milliseconds in a day, 24 x 60 x 60 x 1000, the unit of now_.
constexpr int64_t kDay = 86400000;

std::string gunzip(const std::filesystem::path& path) {
    gzFile in = ::gzopen(path.c_str(), "rb");
    if (in == nullptr) {
        // Returned when the file can't be opened; it equals none of the expected contents, so the
        // comparison in the test fails with a readable text.
        return "<not gzip>";
    }
    std::string out;
    char buffer[4096];
    int n = 0;
    // gzread gives 0 at the end and a negative number on an error; both end the loop with what was
    // read so far.
    while ((n = ::gzread(in, buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<size_t>(n));
    }
    ::gzclose(in);
    return out;
}

// The entries of a zip archive, name then content.
std::vector<std::pair<std::string, std::string>> unzip(const std::filesystem::path& path) {
    std::vector<std::pair<std::string, std::string>> entries;
    int error = 0;
    zip_t* archive = ::zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr) {
        // An archive that can't be opened gives an empty list, so callers assert the number of
        // entries before they use the first.
        return entries;
    }
    for (zip_int64_t i = 0; i < ::zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        ::zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
        zip_file_t* file = ::zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        // stat.size is the size after unpacking, so one read into a string of that length takes
        // the whole entry.
        std::string content(stat.size, '\0');
        ::zip_fread(file, content.data(), stat.size);
        ::zip_fclose(file);
        entries.emplace_back(stat.name, content);
    }
    ::zip_close(archive);
    return entries;
}

class LogArchivingTest : public FileHandlerFixture {
protected:
    std::filesystem::path archives() const { return dir_.path() / "archives"; }

    // A log file last written days ago.
    void oldLog(const std::string& name, const std::string& content, int64_t daysAgo) {
        write(logs() / name, content);
        // The times are set after the write, which would otherwise leave the file with a fresh
        // modification time.
        setTimes(name, now_ - daysAgo * kDay, now_ - daysAgo * kDay);
    }
};

// Archiving and purging are both off unless configured: a log 60 days old stays, and so does an
// archive with its times set to 0.
TEST_F(LogArchivingTest, DefaultSettingsTouchNothing) {
    oldLog("app.2024-01-01.000.log", "old", 60);
    write(archives() / "app.2023-01-01.000.log.gzip", "ancient");
    setTimes("app.2023-01-01.000.log.gzip", 0, 0);
    auto handler = make({});
    publish(*handler, "x");
    EXPECT_EQ(names(logs()), (Strings{"app.2024-01-01.000.log", "app.2024-03-07.000.log"}));
    EXPECT_EQ(names(archives()), (Strings{"app.2023-01-01.000.log.gzip"}));
}

TEST_F(LogArchivingTest, OldLogsBecomeGzipArchivesAndTheCurrentFileStays) {
    oldLog("app.2024-03-01.000.log", "six days old\n", 6);
    oldLog("app.2024-03-06.000.log", "half a day old\n", 0);
    // Old enough, but its name doesn't match the handler's pattern, so it must be left alone.
    oldLog("other.log", "not ours", 30);
    // The file about to be opened, already old: it is never archived.
    oldLog("app.2024-03-07.000.log", "reused;", 3);
    // .overwrite makes the handler reuse index 000 instead of skipping to 001. That is how a file
    // three days old becomes the current one, which the one-day limit must not touch.
    auto handler = make({{".archiveOlderThan", "P1D"}, {".overwrite", "true"}});
    publish(*handler, "now");
    EXPECT_EQ(names(archives()), (Strings{"app.2024-03-01.000.log.gzip"}));
    EXPECT_EQ(gunzip(archives() / "app.2024-03-01.000.log.gzip"), "six days old\n");
    EXPECT_EQ(names(logs()),
              (Strings{"app.2024-03-06.000.log", "app.2024-03-07.000.log", "other.log"}));
    EXPECT_EQ(read(logs() / "app.2024-03-07.000.log"), "reused;now");
    EXPECT_EQ(reports(), "");
}

struct FormatCase {
    const char* label;
    const char* format;
    // The extension is the format text exactly as configured, including its case: "GZIP" gives
    // .GZIP although it is recognized as gzip.
    const char* extension;
    bool zip;
};

class ArchiveFormatTest : public LogArchivingTest,
                          public ::testing::WithParamInterface<FormatCase> {};

TEST_P(ArchiveFormatTest, NamesAndWritesTheArchive) {
    // A long run of one character has to shrink, so the size check below shows that the data was
    // really compressed. It is also longer than gunzip's 4096-byte buffer, which makes that loop
    // run several times.
    std::string content(20000, 'z');
    content += "tail\n";
    oldLog("app.2024-03-01.000.log", content, 6);
    auto handler = make({{".archiveOlderThan", "P1D"},
                         {".archiveFormat", GetParam().format},
                         {".compressionLevel", "9"}});
    publish(*handler, "now");
    auto archive = archives() / (std::string("app.2024-03-01.000.log.") + GetParam().extension);
    ASSERT_TRUE(std::filesystem::exists(archive)) << reports();
    EXPECT_LT(std::filesystem::file_size(archive), content.size());
    if (GetParam().zip) {
        auto entries = unzip(archive);
        ASSERT_EQ(entries.size(), 1u);
        // The entry inside the zip carries the bare name of the log, without folders.
        EXPECT_EQ(entries[0].first, "app.2024-03-01.000.log");
        EXPECT_EQ(entries[0].second, content);
    } else {
        EXPECT_EQ(gunzip(archive), content);
    }
    // The log is removed once its archive exists, so the data is not kept twice.
    EXPECT_FALSE(std::filesystem::exists(logs() / "app.2024-03-01.000.log"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ArchiveFormatTest,
                         ::testing::Values(FormatCase{"Gzip", "gzip", "gzip", false},
                                           FormatCase{"GzipUpperCase", "GZIP", "GZIP", false},
                                           FormatCase{"Zip", "zip", "zip", true},
                                           FormatCase{"ZipUpperCase", "ZIP", "ZIP", true},
                                           FormatCase{"AnyOtherTextIsZip", "archive", "archive",
                                                      true}),
                         [](const auto& info) { return std::string(info.param.label); });

// Level 0 stores the entry without compressing it; it must still be a readable zip entry.
TEST_F(LogArchivingTest, StoredZipEntryAtLevelZero) {
    oldLog("app.2024-03-01.000.log", "plain", 6);
    auto handler =
        make({{".archiveOlderThan", "P1D"}, {".archiveFormat", "zip"}, {".compressionLevel", "0"}});
    publish(*handler, "now");
    auto entries = unzip(archives() / "app.2024-03-01.000.log.zip");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].second, "plain");
}

// When the archive name is taken, neither side may lose data: the earlier archive isn't
// overwritten, and the log, which was not archived, isn't deleted.
TEST_F(LogArchivingTest, ExistingArchiveKeepsTheLogInPlace) {
    oldLog("app.2024-03-01.000.log", "log", 6);
    write(archives() / "app.2024-03-01.000.log.gzip", "earlier archive");
    auto handler = make({{".archiveOlderThan", "P1D"}});
    publish(*handler, "now");
    EXPECT_EQ(read(archives() / "app.2024-03-01.000.log.gzip"), "earlier archive");
    EXPECT_TRUE(std::filesystem::exists(logs() / "app.2024-03-01.000.log"));
}

// An archive is first written under its name plus ".part". The folder planted there holds another
// one, so it isn't empty and can't simply be removed. The failure must leave the log in place and
// must not stop the new record from being written.
TEST_F(LogArchivingTest, FailedArchiveLeavesNoArchiveAndKeepsTheLog) {
    oldLog("app.2024-03-01.000.log", "log", 6);
    // The temporary name is taken by a directory, so the archive cannot be written.
    std::filesystem::create_directories(archives() / "app.2024-03-01.000.log.gzip.part/blocker");
    auto handler = make({{".archiveOlderThan", "P1D"}});
    publish(*handler, "still logging");
    EXPECT_FALSE(std::filesystem::exists(archives() / "app.2024-03-01.000.log.gzip"));
    EXPECT_TRUE(std::filesystem::exists(logs() / "app.2024-03-01.000.log"));
    // Only the first line of the report is compared; the cause that follows may vary.
    EXPECT_EQ(reports().rfind(
                  std::string(ErrorReporter::kPrefix) + ": 0: Can't do the log eviction\n", 0),
              0u)
        << reports();
    EXPECT_EQ(read(logs() / "app.2024-03-07.000.log"), "still logging");
}

struct PlantCase {
    const char* label;
    const char* format;
};

class PlantedLinkTest : public LogArchivingTest, public ::testing::WithParamInterface<PlantCase> {};

// Archive folders may be shared: a link planted at the temporary name is replaced, never
// written through, so the file it points to stays as it was.
TEST_P(PlantedLinkTest, TemporaryNameIsNeverWrittenThrough) {
    oldLog("app.2024-03-01.000.log", "log", 6);
    write(dir_.path() / "victim", "precious");
    std::filesystem::create_directories(archives());
    std::string archive = std::string("app.2024-03-01.000.log.") + GetParam().format;
    std::filesystem::create_symlink(dir_.path() / "victim", archives() / (archive + ".part"));
    auto handler = make({{".archiveOlderThan", "P1D"}, {".archiveFormat", GetParam().format}});
    publish(*handler, "now");
    EXPECT_EQ(read(dir_.path() / "victim"), "precious");
    // The finished archive is the only entry left, so the temporary name must be gone as well.
    EXPECT_EQ(names(archives()), (Strings{archive})) << reports();
    // If the planted link were kept and renamed, the archive itself would be a link; it has to be
    // a file of its own.
    EXPECT_FALSE(std::filesystem::is_symlink(archives() / archive));
    if (std::string(GetParam().format) == "zip") {
        auto entries = unzip(archives() / archive);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].second, "log");
    } else {
        EXPECT_EQ(gunzip(archives() / archive), "log");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantedLinkTest,
                         ::testing::Values(PlantCase{"Gzip", "gzip"}, PlantCase{"Zip", "zip"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(LogArchivingTest, LinkAtTheArchiveNameIsLeftAloneAndSoIsTheLog) {
    oldLog("app.2024-03-01.000.log", "log", 6);
    std::filesystem::create_directories(archives());
    // The link points to a file that doesn't exist. A check that follows links would find the
    // archive name free, so the handler has to notice the link itself.
    std::filesystem::create_symlink(dir_.path() / "nowhere",
                                    archives() / "app.2024-03-01.000.log.gzip");
    auto handler = make({{".archiveOlderThan", "P1D"}});
    publish(*handler, "now");
    EXPECT_TRUE(std::filesystem::is_symlink(archives() / "app.2024-03-01.000.log.gzip"));
    // Had the archive been written through the link, this file would have been created.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "nowhere"));
    EXPECT_EQ(read(logs() / "app.2024-03-01.000.log"), "log");
}

TEST_F(LogArchivingTest, ArchiveDirectoryThatCannotBeCreatedEndsThePass) {
    oldLog("app.2024-03-01.000.log", "log", 6);
    // A plain file in the path makes it impossible to create the archive folder. The pass ends
    // with a report, and the log stays because nothing was archived.
    write(dir_.path() / "plain-file", "x");
    auto handler = make({{".archiveOlderThan", "P1D"},
                         {".archiveDirectory", (dir_.path() / "plain-file/archives").string()}});
    publish(*handler, "now");
    EXPECT_NE(reports().find("Can't create " + (dir_.path() / "plain-file/archives").string()),
              std::string::npos)
        << reports();
    EXPECT_TRUE(std::filesystem::exists(logs() / "app.2024-03-01.000.log"));
}

TEST_F(LogArchivingTest, PurgeDeletesArchivesCreatedLongAgo) {
    for (auto [name, days] : std::vector<std::pair<std::string, int64_t>>{
             {"app.2024-01-01.000.log.gzip", 40}, {"app.2024-02-20.000.log.gzip", 10}}) {
        write(archives() / name, "a");
        // The first time is the creation, the second the last change. Only the creation is old
        // here, so the test fails if the purge goes by the modification time.
        setTimes(name, now_ - days * kDay, now_);
    }
    write(archives() / "foreign.gzip", "a");
    // Its times are set to 0, but its name isn't that of an archive of this handler, so the purge
    // must pass over it.
    setTimes("foreign.gzip", 0, 0);
    auto handler = make({{".purgeOlderThan", "P30D"}});
    publish(*handler, "now");
    EXPECT_EQ(names(archives()), (Strings{"app.2024-02-20.000.log.gzip", "foreign.gzip"}));
}

// The four archives are 9, 8, 7 and 6 days old, and the pass adds a fifth from the old log. With a
// cap of 3, the two oldest go, those of 1 and 2 February. Had the cap been applied before
// archiving, only one would have been deleted and four would be left.
TEST_F(LogArchivingTest, CapDeletesTheOldestAndCountsArchivesOfThisPass) {
    for (int day = 1; day <= 4; ++day) {
        std::string name = "app.2024-02-0" + std::to_string(day) + ".000.log.gzip";
        write(archives() / name, "a");
        setTimes(name, now_ - (10 - day) * kDay, now_);
    }
    oldLog("app.2024-03-01.000.log", "archived now", 6);
    auto handler = make({{".archiveOlderThan", "P1D"}, {".maxArchives", "3"}});
    publish(*handler, "now");
    EXPECT_EQ(names(archives()),
              (Strings{"app.2024-02-03.000.log.gzip", "app.2024-02-04.000.log.gzip",
                       "app.2024-03-01.000.log.gzip"}));
}

TEST_F(LogArchivingTest, EvictionRunsAgainAtEveryRotation) {
    auto handler = make({{".archiveOlderThan", "P1D"}, {".limit", "3"}});
    publish(*handler, "abc");
    // The file exists only after the first record, so its times are changed here. It is now two
    // days old and, at 3 bytes, has reached the limit.
    setTimes("app.2024-03-07.000.log", now_ - 2 * kDay, now_ - 2 * kDay);
    // This record rotates to index 001. Index 000 is no longer the current file, so the pass that
    // comes with the rotation may archive it.
    publish(*handler, "def");
    EXPECT_EQ(gunzip(archives() / "app.2024-03-07.000.log.gzip"), "abc");
    EXPECT_EQ(names(logs()), (Strings{"app.2024-03-07.001.log"}));
}

TEST_F(LogArchivingTest, MinuteMarkerFilesAreArchivedToo) {
    now_ = millis(std::chrono::sys_days(std::chrono::year(2024) / 3 / 7), std::chrono::hours(14));
    // The name has hour and minute in it, so it is found only if the search for old logs follows
    // the configured pattern and not the plain day form.
    oldLog("app.2024-03-01-09-30.000.log", "minute file", 6);
    auto handler = make({{".filenamePattern", (logs() / "app.%sHm.%03d.log").string()},
                         {".archiveOlderThan", "P1D"}});
    publish(*handler, "now");
    EXPECT_EQ(gunzip(archives() / "app.2024-03-01-09-30.000.log.gzip"), "minute file");
}

} // namespace
} // namespace kelpforge::logging
