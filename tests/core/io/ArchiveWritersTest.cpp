#include "core/io/GzipWriter.hpp"
#include "core/io/TemporaryFile.hpp"
#include "core/io/ZipWriter.hpp"
#include "core/util/Errors.hpp"
#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <unistd.h>

#include <fstream>

namespace kelpforge::core::io {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Text that deflates differently at each level (words of a small vocabulary in random order).
std::string wordSoup(size_t size) {
    static const char* kWords[] = {"alpha ", "beta ",  "gamma ", "delta\n", "epsilon ", "zeta ",
                                   "eta ",   "theta ", "iota ",  "kappa\n", "lambda ",  "mu "};
    std::string out;
    unsigned seed = 1;
    while (out.size() < size) {
        seed = seed * 1103515245 + 12345;
        out += kWords[(seed >> 16) % 12];
        if (((seed >> 8) & 7) == 0) {
            out += static_cast<char>('0' + (seed >> 20) % 10);
        }
    }
    return out;
}

struct ZipEntry {
    std::string name;
    std::string content;
    uint64_t compressedSize;
    uint16_t method;
};

std::vector<ZipEntry> unzip(const fs::path& path) {
    std::vector<ZipEntry> entries;
    int error = 0;
    zip_t* archive = ::zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr) {
        return entries;
    }
    for (zip_int64_t i = 0; i < ::zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        ::zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
        zip_file_t* file = ::zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        std::string content(stat.size, '\0');
        ::zip_fread(file, content.data(), stat.size);
        ::zip_fclose(file);
        entries.push_back({stat.name, content, stat.comp_size, stat.comp_method});
    }
    ::zip_close(archive);
    return entries;
}

class ArchiveWritersTest : public testing::Test {
protected:
    // The compressed size of one entry written at a level.
    uint64_t compressedAt(int level, const std::string& content) {
        fs::path path = dir_ / ("level" + std::to_string(level) + ".zip");
        ZipWriter zip(path);
        zip.addBytes("e", content, level);
        zip.close();
        auto entries = unzip(path);
        EXPECT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries.at(0).content, content);
        return entries.at(0).compressedSize;
    }

    support::TemporaryFolder temporary_{"io"};
    fs::path dir_ = temporary_.path();
};

TEST_F(ArchiveWritersTest, ZipHoldsEveryEntryInOrder) {
    write(dir_ / "manifest.json", "{\"name\":\"a\"}");
    ZipWriter zip(dir_ / "bundle.zip");
    zip.addFile("kelpforge/manifest.json", dir_ / "manifest.json");
    zip.addBytes("kelpforge/kubernetes/caf\xC3\xA9.yaml", "kind: ConfigMap\n", 0);
    zip.addBytes("empty", "");
    zip.close();
    auto entries = unzip(dir_ / "bundle.zip");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "kelpforge/manifest.json");
    EXPECT_EQ(entries[0].content, "{\"name\":\"a\"}");
    EXPECT_EQ(entries[1].name, "kelpforge/kubernetes/caf\xC3\xA9.yaml");
    EXPECT_EQ(entries[1].method, ZIP_CM_STORE);
    EXPECT_EQ(entries[2].content, "");
}

// libzip's own default is level 9; -1 means zlib's default, which is 6.
TEST_F(ArchiveWritersTest, ZipLevelMinusOneIsZlibsDefault) {
    std::string content = wordSoup(200000);
    uint64_t fallback = compressedAt(-1, content);
    EXPECT_EQ(fallback, compressedAt(6, content));
    EXPECT_GT(fallback, compressedAt(9, content));
    EXPECT_LT(fallback, compressedAt(1, content));
}

TEST_F(ArchiveWritersTest, ZipRefusesLevelsOutsideTheRange) {
    ZipWriter zip(dir_ / "x.zip");
    EXPECT_THROW(zip.addBytes("e", "x", 10), util::InvalidArgumentError);
    EXPECT_THROW(zip.addBytes("e", "x", -2), util::InvalidArgumentError);
}

TEST_F(ArchiveWritersTest, ZipDirectoriesExtraFieldsAndTimes) {
    ZipWriter zip(dir_ / "x.jar");
    zip.addBytes("first", "x");
    zip.setExtraField("first", 0xCAFE, "");
    zip.addDirectory("dir/");
    zip.setModificationTime("dir/", 1700000000);
    EXPECT_THROW(zip.setExtraField("missing", 1, ""), util::IoError);
    EXPECT_THROW(zip.setExtraField("first", 1, std::string(70000, 'x')),
                 util::InvalidArgumentError);
    zip.close();

    int error = 0;
    zip_t* archive = ::zip_open((dir_ / "x.jar").c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(archive, nullptr);
    ASSERT_EQ(::zip_get_num_entries(archive, 0), 2);
    EXPECT_STREQ(::zip_get_name(archive, 1, 0), "dir/");
    zip_uint16_t length = 1;
    for (zip_flags_t where : {ZIP_FL_LOCAL, ZIP_FL_CENTRAL}) {
        EXPECT_NE(::zip_file_extra_field_get_by_id(archive, 0, 0xCAFE, 0, &length, where), nullptr);
        EXPECT_EQ(length, 0);
    }
    zip_stat_t stat;
    ::zip_stat_index(archive, 1, 0, &stat);
    EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE);
    // DOS times have a two-second grain, in local time.
    EXPECT_LE(std::abs(static_cast<long>(stat.mtime) - 1700000000L), 86400L);
    ::zip_close(archive);
}

TEST_F(ArchiveWritersTest, DroppedZipLeavesNothing) {
    {
        ZipWriter zip(dir_ / "x.zip");
        zip.addBytes("e", "x");
    }
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(ArchiveWritersTest, GzipThroughATemporaryFile) {
    std::string content = wordSoup(50000);
    write(dir_ / "app.log", content);
    {
        TemporaryFile partial(dir_ / "app.log.gz");
        GzipWriter gzip(partial.fd());
        gzip.writeFile(dir_ / "app.log");
        gzip.write("tail");
        gzip.close();
        partial.commit();
    }
    EXPECT_FALSE(fs::exists(dir_ / "app.log.gz.part"));
    gzFile in = ::gzopen((dir_ / "app.log.gz").c_str(), "rb");
    ASSERT_NE(in, nullptr);
    std::string out;
    char buffer[4096];
    int n = 0;
    while ((n = ::gzread(in, buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<size_t>(n));
    }
    ::gzclose(in);
    EXPECT_EQ(out, content + "tail");
}

struct PlantCase {
    std::string name;
    bool symlink; // else a stale regular file
};

class TemporaryFilePlantTest : public ArchiveWritersTest,
                               public testing::WithParamInterface<PlantCase> {};

// A shared folder may hold a link planted at the temporary name, aimed at a file of the user's;
// or a temporary file a crashed run left. Neither is written through.
TEST_P(TemporaryFilePlantTest, NeverWritesThroughWhatHoldsTheName) {
    write(dir_ / "victim", "precious");
    if (GetParam().symlink) {
        fs::create_symlink(dir_ / "victim", dir_ / "target.part");
    } else {
        fs::create_hard_link(dir_ / "victim", dir_ / "target.part");
    }
    TemporaryFile partial(dir_ / "target");
    ASSERT_EQ(::write(partial.fd(), "new", 3), 3);
    partial.commit();
    EXPECT_EQ(read(dir_ / "victim"), "precious");
    EXPECT_EQ(read(dir_ / "target"), "new");
    EXPECT_FALSE(fs::is_symlink(dir_ / "target"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "target.part")));
}

INSTANTIATE_TEST_SUITE_P(Cases, TemporaryFilePlantTest,
                         testing::Values(PlantCase{"PlantedSymlink", true},
                                         PlantCase{"StaleFile", false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ArchiveWritersTest, TemporaryFileDroppedBeforeCommitIsRemoved) {
    {
        TemporaryFile partial(dir_ / "target");
        EXPECT_TRUE(fs::exists(dir_ / "target.part"));
    }
    EXPECT_TRUE(fs::is_empty(dir_));
}

} // namespace
} // namespace kelpforge::core::io
