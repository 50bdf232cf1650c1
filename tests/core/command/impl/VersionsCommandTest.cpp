#include "core/command/impl/VersionsCommand.hpp"
#include "core/command/impl/CheckUpdateCommand.hpp"
#include "core/command/impl/ToolRunner.hpp"
#include "support/LoopbackSockets.hpp"
#include "support/MavenRepositoryStandIn.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/stat.h>

namespace kelpforge::core::command::impl {
namespace {

namespace fs = std::filesystem;
using support::MavenRepositoryStandIn;
using testing::ToolRun;
using testing::ToolRunner;

struct OrderCase {
    std::string name;
    std::vector<std::string> versions;
    std::vector<std::string> sorted;
};

class VersionsOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(VersionsOrderTest, NewestFirst) {
    auto versions = GetParam().versions;
    VersionsCommand::sortNewestFirst(versions);
    EXPECT_EQ(versions, GetParam().sorted);
}

// In plain text order 1.0.10 would come before 1.0.9, while numbers put 10 above 9. The SNAPSHOT
// pair is compared as characters: the longer text is the greater one, so it comes first in the
// descending list.
INSTANTIATE_TEST_SUITE_P(Lists, VersionsOrderTest,
                         ::testing::Values(OrderCase{"numericNotCharacterOrder",
                                                     {"1.0.9", "1.1.0", "1.0.10"},
                                                     {"1.1.0", "1.0.10", "1.0.9"}},
                                           OrderCase{"unparsedPairFallsBackToCharacters",
                                                     {"1.0.0", "1.0.0-SNAPSHOT"},
                                                     {"1.0.0-SNAPSHOT", "1.0.0"}},
                                           OrderCase{"empty", {}, {}}),
                         [](const auto& info) { return info.param.name; });

// The home folder replaces `user.home` in either notation. Another placeholder, here
// `${env.HOME}`, stays in the path as literal text.
TEST(CheckUpdateInstallLocationTest, BothPlaceholderFormsResolve) {
    EXPECT_EQ(CheckUpdateCommand::resolveInstallLocation("${user.home}/bin/tool", "/h"),
              fs::path("/h/bin/tool"));
    EXPECT_EQ(CheckUpdateCommand::resolveInstallLocation("{{user.home}}/bin/tool", "/h"),
              fs::path("/h/bin/tool"));
    EXPECT_EQ(CheckUpdateCommand::resolveInstallLocation("${env.HOME}/t", "/h"),
              fs::path("${env.HOME}/t"));
}

// Gives the digest in lower-case hex, two characters per byte with the high half first: byte 0xA3
// becomes "a3".
std::string sha1Of(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha1(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        static const char* hex = "0123456789abcdef";
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Builds a metadata document that lists the versions in the order given, so a test can hand over
// an unsorted list. An empty `latest` leaves out both the latest and the release element.
std::string metadata(const std::string& latest, const std::vector<std::string>& versions) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metadata><groupId>g"
                       "</groupId><artifactId>a</artifactId><versioning>";
    if (!latest.empty()) {
        text += "<latest>" + latest + "</latest><release>" + latest + "</release>";
    }
    text += "<versions>";
    for (const auto& v : versions) {
        text += "<version>" + v + "</version>";
    }
    return text + "</versions></versioning></metadata>\n";
}

class VersionsRunTest : public ::testing::Test {
protected:
    fs::path repository() const { return tool_.root() / "repository"; }

    // The address is put in single quotes because the runner passes its arguments through a shell.
    ToolRun versions(const std::string& url) {
        return tool_.run("versions --group com.example --artifact web "
                         "--kelpforge.maven.repositories.release '" +
                         url + "'");
    }

    ToolRunner tool_;
};

// The metadata lists 1.0.9, 1.1.0, 1.0.10, so the expected output can't come from copying its
// order.
TEST_F(VersionsRunTest, ListsNewestFirstAndEmptyForAnUnknownArtifact) {
    ToolRunner::write(repository() / "com/example/web/maven-metadata.xml",
                      metadata("1.1.0", {"1.0.9", "1.1.0", "1.0.10"}));
    MavenRepositoryStandIn repo(repository());
    ToolRun r = versions(repo.url("/"));
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_NE(r.all().find("Available version:\n- 1.1.0\n- 1.0.10\n- 1.0.9\n"), std::string::npos)
        << r.all();

    // Nothing was written for this artifact. That counts as an empty result, not as an error: the
    // status is 0 and the heading is followed by an empty line.
    r = tool_.run("versions --group com.example --artifact unknown "
                  "--kelpforge.maven.repositories.release '" +
                  repo.url("/") + "'");
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_NE(r.all().find("Available version:\n\n"), std::string::npos) << r.all();
}

// Three ways to fail, all with status 1: the repository answers 503, nothing listens on the port,
// and the artifact option is left out. The last run needs no repository address, as the message
// about the options is what it looks for.
TEST_F(VersionsRunTest, UnreachableOrFailingRepositoryFails) {
    MavenRepositoryStandIn repo(repository());
    repo.fault("/com/example/web/maven-metadata.xml", {503, {}, "down", std::nullopt});
    ToolRun r = versions(repo.url("/"));
    EXPECT_EQ(r.status, 1) << r.all();
    EXPECT_NE(r.err.find("status 503"), std::string::npos) << r.all();

    r = versions("http://127.0.0.1:" + std::to_string(support::closedPort()) + "/");
    EXPECT_EQ(r.status, 1) << r.all();

    r = tool_.run("versions --group com.example");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Ensure to set group and artifact for command versions"),
              std::string::npos)
        << r.all();
}

constexpr const char* kNewProgram = "#!/bin/sh\necho new\n";
constexpr const char* kOldProgram = "#!/bin/sh\necho old\n";
// The path carries version 1.0.26 twice. A test that expects a download must therefore publish
// exactly that version, or the tool would ask for another path.
constexpr const char* kBinary =
    "io/tavoro/kelpforge-core/1.0.26/kelpforge-core-1.0.26-Linux-amd64.bin";

class CheckUpdateRunTest : public VersionsRunTest {
protected:
    // Writes the metadata, the binary unless `binary` is false, and the checksum file. Without an
    // explicit `sha1` the checksum matches `kNewProgram`. The checksum file is written even when
    // the binary is left out, so the missing binary is the one thing wrong in that case.
    void publish(const std::string& latest, bool binary = true,
                 const std::optional<std::string>& sha1 = std::nullopt) {
        ToolRunner::write(repository() / "io/tavoro/kelpforge-core/maven-metadata.xml",
                          metadata(latest, {"1.0.24", latest}));
        if (binary) {
            ToolRunner::write(repository() / kBinary, kNewProgram);
        }
        ToolRunner::write(repository() / (std::string(kBinary) + ".sha1"),
                          sha1.value_or(sha1Of(kNewProgram)));
    }

    fs::path bin() const { return tool_.root() / "bin"; }

    // Prepares the old program and a backup of an earlier version, which an update may remove. The
    // other entries must survive: a settings file, a folder and a symbolic link, the last two
    // named just like backups. The link's target lies outside the folder, so a deletion that
    // followed the link would show there.
    void install() {
        ToolRunner::write(bin() / "kelpforge", kOldProgram);
        ToolRunner::write(bin() / "kelpforge.1.0.24", "older");
        ToolRunner::write(bin() / "kelpforge.conf", "settings");
        fs::create_directories(bin() / "kelpforge.1.0.1");
        fs::create_symlink(tool_.root() / "elsewhere", bin() / "kelpforge.1.0.2");
        ToolRunner::write(tool_.root() / "elsewhere", "not ours");
    }

    ToolRun checkUpdate(const MavenRepositoryStandIn& repo, const std::string& more = "") {
        return tool_.run("check-update --repository '" + repo.url("/") + "' --installLocation '" +
                         (bin() / "kelpforge").string() + "' " + more);
    }

    // The state after a refused update: the old program is still in place, no backup of 1.0.25 was
    // made, the earlier backup was not cleaned up, and no partial download is left behind.
    void expectUnchanged() {
        EXPECT_EQ(ToolRunner::read(bin() / "kelpforge"), kOldProgram);
        EXPECT_FALSE(fs::exists(bin() / "kelpforge.1.0.25"));
        EXPECT_TRUE(fs::exists(bin() / "kelpforge.1.0.24"));
        EXPECT_FALSE(fs::exists(bin() / "kelpforge.part"));
    }
};

// A successful update from 1.0.25 to 1.0.26: the new program takes the old one's place, the old
// one becomes `kelpforge.1.0.25`, and the backup of 1.0.24 is deleted.
TEST_F(CheckUpdateRunTest, UpdateKeepsOneBackupAndLeavesOtherFilesAlone) {
    publish("1.0.26");
    install();
    MavenRepositoryStandIn repo(repository());
    ToolRun r = checkUpdate(repo, "--update true");
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_NE(r.all().find("] 1.0.25\n"), std::string::npos);
    EXPECT_NE(r.all().find("A new version is available: 1.0.26"), std::string::npos);
    EXPECT_EQ(ToolRunner::read(bin() / "kelpforge"), kNewProgram);
    // Equal content isn't enough, since a program without the execute bit for its owner could not
    // be started.
    struct stat info {};
    ASSERT_EQ(::stat((bin() / "kelpforge").c_str(), &info), 0);
    EXPECT_TRUE(info.st_mode & S_IXUSR);
    EXPECT_EQ(ToolRunner::read(bin() / "kelpforge.1.0.25"), kOldProgram);
    EXPECT_FALSE(fs::exists(bin() / "kelpforge.1.0.24"));
    EXPECT_NE(r.all().find("Deleting outdated version: '" + (bin() / "kelpforge.1.0.24").string()),
              std::string::npos)
        << r.all();
    EXPECT_TRUE(fs::exists(bin() / "kelpforge.conf"));
    EXPECT_TRUE(fs::is_directory(bin() / "kelpforge.1.0.1"));
    EXPECT_TRUE(fs::is_symlink(bin() / "kelpforge.1.0.2"));
    EXPECT_EQ(ToolRunner::read(tool_.root() / "elsewhere"), "not ours");
    EXPECT_FALSE(fs::exists(bin() / "kelpforge.part"));
}

// No install location is given and the home starts out empty, so the update has to create the
// whole folder chain itself.
TEST_F(CheckUpdateRunTest, DefaultLocationIsCreatedUnderTheHome) {
    publish("1.0.26");
    MavenRepositoryStandIn repo(repository());
    ToolRun r = tool_.run("check-update --update true --repository '" + repo.url("/") + "'");
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(ToolRunner::read(tool_.home() / ".tavoro/kelpforge/bin/kelpforge"), kNewProgram);
}

// One update attempt that must leave the program alone. An absent `sha1` stands for the matching
// checksum, and `status` is part of the case because not installing isn't an error in every row.
struct RefusalCase {
    std::string name;
    std::string latest;
    bool binary;
    std::optional<std::string> sha1;
    int status;
    std::string message;
};

class CheckUpdateRefusalTest : public CheckUpdateRunTest,
                               public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CheckUpdateRefusalTest, LeavesTheProgramInPlace) {
    const auto& c = GetParam();
    publish(c.latest, c.binary, c.sha1);
    install();
    MavenRepositoryStandIn repo(repository());
    ToolRun r = checkUpdate(repo, "--update true");
    EXPECT_EQ(r.status, c.status) << r.all();
    EXPECT_NE(r.all().find(c.message), std::string::npos) << r.all();
    expectUnchanged();
}

// The bad checksum, the missing binary and the version with path parts end with status 1. The
// older and the same version end with 0: the tool reports them and leaves the program as it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckUpdateRefusalTest,
    ::testing::Values(RefusalCase{"badChecksum", "1.0.26", true, std::string(40, '0'), 1,
                                  "Checksum mismatch"},
                      RefusalCase{"missingBinary", "1.0.26", false, std::nullopt, 1,
                                  "An error occured downloading"},
                      RefusalCase{"olderLatest", "1.0.24", false, std::nullopt, 0,
                                  "A new version is available: 1.0.24"},
                      RefusalCase{"sameVersion", "1.0.25", false, std::nullopt, 0,
                                  "You are already using last release: 1.0.25"},
                      RefusalCase{"hostileVersion", "../../../x", false, std::nullopt, 1,
                                  "Refusing the version text"}),
    [](const auto& info) { return info.param.name; });

// A matching checksum is not enough: an empty release, or one cut on its way, replaces nothing.
// The repository's texts reach the terminal with their control characters escaped.
TEST_F(CheckUpdateRunTest, RefusesEmptyAndCutDownloadsAndEscapesTheServersText) {
    // Installed once for the three rows, so a row that changed the folder would also disturb the
    // checks of the next.
    install();
    struct Row {
        const char* name;
        std::string binary;
        std::string sha1;
        std::optional<size_t> dropAfter;
        std::string expected;
    };
    const std::string program = kNewProgram;
    for (const Row& row : {
             Row{"empty", "", sha1Of(""), std::nullopt, "is empty: the update is refused"},
             Row{"cut", program, sha1Of(program.substr(0, 5)), 5, kBinary},
             Row{"escapes", program, "\x1b]0;owned\x07" + std::string(40, '0'), std::nullopt,
                 "\\u001B]0;owned\\u0007"},
         }) {
        // Publishing writes the regular binary and checksum, which the two writes below replace
        // with those of the row. The order matters.
        publish("1.0.26");
        ToolRunner::write(repository() / kBinary, row.binary);
        ToolRunner::write(repository() / (std::string(kBinary) + ".sha1"), row.sha1);
        MavenRepositoryStandIn repo(repository());
        if (row.dropAfter) {
            repo.fault("/" + std::string(kBinary), {200, {}, std::nullopt, row.dropAfter});
        }
        ToolRun r = checkUpdate(repo, "--update true");
        EXPECT_EQ(r.status, 1) << row.name << ": " << r.all();
        EXPECT_NE(r.err.find(row.expected), std::string::npos) << row.name << ": " << r.all();
        // Looks for a raw ESC byte in both streams, as an escaped copy in one place would not rule
        // out a raw one elsewhere.
        EXPECT_EQ(r.all().find('\x1b'), std::string::npos) << row.name << ": " << r.all();
        // The repository is the stand-in's plain http one.
        EXPECT_NE(r.err.find("over plain http"), std::string::npos) << row.name << ": " << r.all();
        expectUnchanged();
    }
}

// The classifier passed here doesn't alter the link, which still ends in the Linux-amd64 path. The
// request count of 0 proves that the binary wasn't fetched when no update was asked for.
TEST_F(CheckUpdateRunTest, WithoutUpdateTheLinkNamesTheLinuxBinary) {
    publish("1.0.26");
    MavenRepositoryStandIn repo(repository());
    ToolRun r = checkUpdate(repo, "--classifier other");
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_NE(r.all().find("You can download it with this link: " + repo.url("/") + kBinary),
              std::string::npos)
        << r.all();
    EXPECT_EQ(repo.count("/" + std::string(kBinary)), 0u);
}

} // namespace
} // namespace kelpforge::core::command::impl
