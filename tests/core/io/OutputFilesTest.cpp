#include "core/io/OutputFiles.hpp"
#include "core/util/Errors.hpp"

#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>

namespace kelpforge::core::io {
namespace {

namespace fs = std::filesystem;
using support::TemporaryFolder;

// Only the files the test made, and the output: no temporary file is left behind.
std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        found.insert(entry.path().filename().string());
    }
    return found;
}

TEST(OutputFilesTest, ARegularFileIsReplacedWholeAndKeepsItsMode) {
    TemporaryFolder folder;
    auto file = folder.write("out.txt", "an older and longer content");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    struct stat old {};
    ::stat(file.c_str(), &old);
    OutputFiles::write(file, "new");
    EXPECT_EQ("new", TemporaryFolder::read(file));
    struct stat now {};
    ::stat(file.c_str(), &now);
    EXPECT_NE(old.st_ino, now.st_ino) << "written in place, not replaced";
    EXPECT_EQ(now.st_mode & 0777, 0600U);

    OutputFiles::write(folder.path() / "new/deeper/report.txt", "made");
    EXPECT_EQ("made", TemporaryFolder::read(folder.path() / "new/deeper/report.txt"));
    EXPECT_EQ(names(folder.path()), (std::set<std::string>{"new", "out.txt"}));
}

TEST(OutputFilesTest, ALinkGivenAsTheTargetIsResolvedAndStays) {
    TemporaryFolder folder;
    auto real = folder.write("real/report.txt", "old");
    fs::create_symlink("real/report.txt", folder.path() / "link");
    fs::create_symlink("link", folder.path() / "chain");
    fs::create_symlink("real/fresh.txt", folder.path() / "dangling");
    OutputFiles::write(folder.path() / "chain", "through the chain");
    OutputFiles::write(folder.path() / "dangling", "created");
    EXPECT_EQ("through the chain", TemporaryFolder::read(real));
    EXPECT_EQ("created", TemporaryFolder::read(folder.path() / "real/fresh.txt"));
    EXPECT_TRUE(fs::is_symlink(folder.path() / "link"));
    EXPECT_TRUE(fs::is_symlink(folder.path() / "dangling"));

    fs::create_symlink("loop-b", folder.path() / "loop-a");
    fs::create_symlink("loop-a", folder.path() / "loop-b");
    EXPECT_THROW(OutputFiles::write(folder.path() / "loop-a", "x"), util::InvalidStateError);
}

TEST(OutputFilesTest, AFifoIsWrittenIntoNotReplaced) {
    TemporaryFolder folder;
    const fs::path fifo = folder.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("pipe", folder.path() / "to-pipe");
    std::string read;
    std::thread reader([&] {
        int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[64];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            read.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
    });
    OutputFiles::write(folder.path() / "to-pipe", "streamed");
    reader.join();
    EXPECT_EQ(read, "streamed");
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(names(folder.path()), (std::set<std::string>{"pipe", "to-pipe"}));
}

TEST(OutputFilesTest, FailuresNameTheTarget) {
    TemporaryFolder folder;
    fs::create_directories(folder.path() / "a-folder");
    folder.write("a-file", "x");
    for (const fs::path& target : {folder.path() / "a-folder", folder.path() / "a-file/below"}) {
        try {
            OutputFiles::write(target, "text");
            ADD_FAILURE() << "no failure for " << target;
        } catch (const util::InvalidStateError& e) {
            EXPECT_EQ("Can't write '" + target.string() + "'", std::string(e.what()));
            EXPECT_THROW(std::rethrow_exception(e.cause()), util::IoError);
        }
    }
    EXPECT_TRUE(fs::is_directory(folder.path() / "a-folder"));
}

TEST(OutputFolderTest, LinksPlantedInsideAreReplacedNeverFollowed) {
    TemporaryFolder outside("victim");
    auto victim = outside.write("victim.txt", "precious");
    TemporaryFolder folder;
    const fs::path out = folder.path() / "out";
    fs::create_directories(out);
    fs::create_symlink(victim, out / "a.json");
    fs::create_symlink(outside.path(), out / "templates");
    ASSERT_EQ(::mkfifo((out / "fifo.json").c_str(), 0600), 0);

    OutputFolder output(out);
    output.write("a.json", "a");
    output.write("templates/b.yaml", "b");
    output.write("fifo.json", "c");
    output.createFolder("charts/sub");

    EXPECT_EQ("precious", TemporaryFolder::read(victim));
    EXPECT_EQ(names(outside.path()), (std::set<std::string>{"victim.txt"}));
    EXPECT_FALSE(fs::is_symlink(out / "a.json"));
    EXPECT_EQ("a", TemporaryFolder::read(out / "a.json"));
    EXPECT_FALSE(fs::is_symlink(out / "templates"));
    EXPECT_EQ("b", TemporaryFolder::read(out / "templates/b.yaml"));
    EXPECT_EQ("c", TemporaryFolder::read(out / "fifo.json"));
    EXPECT_TRUE(fs::is_directory(out / "charts/sub"));
    EXPECT_EQ(names(out), (std::set<std::string>{"a.json", "charts", "fifo.json", "templates"}));
}

TEST(OutputFolderTest, RefusesNamesOutsideAndFilesWhereAFolderBelongs) {
    TemporaryFolder folder;
    OutputFolder output(folder.path() / "out");
    for (const char* name : {"../escaped", "/etc/passwd", "", "a/../../b"}) {
        EXPECT_THROW(output.write(name, "x"), util::InvalidArgumentError) << name;
    }
    output.write("file", "x");
    EXPECT_THROW(output.write("file/below", "y"), util::InvalidStateError);
    EXPECT_EQ(names(folder.path()), (std::set<std::string>{"out"}));

    folder.write("taken", "x");
    EXPECT_THROW(OutputFolder(folder.path() / "taken"), util::InvalidStateError);
}

} // namespace
} // namespace kelpforge::core::io
