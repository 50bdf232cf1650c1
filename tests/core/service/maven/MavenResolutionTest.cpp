#include "MavenRepositoryFixture.hpp"

namespace kelpforge::core::service::maven {
namespace {

using support::MavenRepositoryStandIn;

const std::string kZip = "/releases/org/example/demo/1.0/demo-1.0.zip";

// What a text resolves to with downloads disabled and the files it may name planted locally: a
// file under the local repository, an existing folder, or the error thrown at once.
struct CoordinateCase {
    std::string name;
    std::string text;
    std::string found;   // relative to the local repository
    std::string refused; // the message thrown at once
};

class MavenCoordinatesTest : public MavenRepositoryFixture,
                             public ::testing::WithParamInterface<CoordinateCase> {};

TEST_P(MavenCoordinatesTest, parsesTheText) {
    const auto& c = GetParam();
    for (const auto* file :
         {"org/example/demo/1.0/demo-1.0.zip", "org/example/demo/1.0/demo-1.0.jar",
          "org/example/demo/1.0/demo-1.0-tests.jar", "org/example/demo/1.0/demo-1.0-tests.zip",
          "g/a/1/a-1.jar"}) {
        write(m2() / file, "planted");
    }
    fs::create_directories(folder_ / "g:a");
    auto service = this->service({{"kelpforge.maven.repositories.downloads.enabled", "false"}});
    std::string text = c.text == "<folder>" ? (folder_ / "g:a").string() : c.text;
    if (!c.refused.empty()) {
        try {
            (void)service->findOrDownload(text);
            FAIL() << "accepted " << text;
        } catch (const util::InvalidArgumentError& e) {
            // A path may go on with where it was looked for.
            EXPECT_EQ(0U, std::string(e.what()).rfind(c.refused, 0)) << e.what();
            try {
                std::rethrow_exception(e.cause());
            } catch (const Maven::CoordinatesError& cause) {
                EXPECT_EQ(0U, std::string(cause.what()).rfind(c.refused, 0)) << cause.what();
            }
        }
    } else {
        auto result = service->findOrDownload(text);
        ASSERT_TRUE(result.isDone()) << "a local hit completes at once";
        EXPECT_EQ(c.found == "<folder>" ? fs::path(text) : m2() / c.found, result.get());
    }
    EXPECT_TRUE(repository_->paths().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, MavenCoordinatesTest,
    ::testing::Values(
        CoordinateCase{"typeField", "org.example:demo:1.0:zip", "org/example/demo/1.0/demo-1.0.zip",
                       ""},
        CoordinateCase{"jarByDefault", "org.example:demo:1.0", "org/example/demo/1.0/demo-1.0.jar",
                       ""},
        CoordinateCase{"trailingColonStillThreeFields",
                       "org.example:demo:1.0:", "org/example/demo/1.0/demo-1.0.jar", ""},
        CoordinateCase{"emptyTypeThenClassifier", "org.example:demo:1.0::tests",
                       "org/example/demo/1.0/demo-1.0-tests.jar", ""},
        CoordinateCase{"blankTypeThenClassifier", "org.example:demo:1.0: :tests",
                       "org/example/demo/1.0/demo-1.0-tests.jar", ""},
        CoordinateCase{"classifierWithType", "org.example:demo:1.0:zip:tests:ignored",
                       "org/example/demo/1.0/demo-1.0-tests.zip", ""},
        CoordinateCase{"blankClassifier",
                       "org.example:demo:1.0:zip: ", "org/example/demo/1.0/demo-1.0.zip", ""},
        CoordinateCase{"existingFolder", "<folder>", "<folder>", ""},
        CoordinateCase{"twoFieldsArePaths", "g:a:", "", "Invalid path: g:a:"},
        CoordinateCase{"blankGroupFirst", " : :1", "", "Invalid groupId:  : :1"},
        CoordinateCase{"blankArtifact", "g::1.0", "", "Invalid artifactId: g::1.0"},
        CoordinateCase{"blankVersion", "g:a: ", "", "Invalid version: g:a: "},
        CoordinateCase{"climbingGroup", "..:a:1", "",
                       "Invalid groupId '..' in ..:a:1: a coordinate may not hold '..' or '.'"},
        CoordinateCase{"climbingVersion", "g:a:../../../etc", "",
                       "Invalid version '../../../etc' in g:a:../../../etc: a coordinate may not "
                       "hold a '/' or '\\'"},
        CoordinateCase{"slashInArtifact", "g:a/b:1", "",
                       "Invalid artifactId 'a/b' in g:a/b:1: a coordinate may not hold a '/' or "
                       "'\\'"},
        CoordinateCase{"backslashInType", "g:a:1:..\\x", "",
                       "Invalid type '..\\x' in g:a:1:..\\x: a coordinate may not hold a '/' or "
                       "'\\'"},
        CoordinateCase{"absoluteClassifier", "g:a:1:zip:/etc", "",
                       "Invalid classifier '/etc' in g:a:1:zip:/etc: a coordinate may not hold a "
                       "'/' or '\\'"},
        CoordinateCase{"groupStartingAtTheRoot", ".etc:a:1", "",
                       "Invalid groupId '.etc' in .etc:a:1: a coordinate may not hold a leading "
                       "or trailing '.'"},
        CoordinateCase{"controlCharacter", std::string("g:a:1\n", 6) + "x", "",
                       "Invalid version '1\\x0ax' in g:a:1\\x0ax: a coordinate may not hold a "
                       "control character"},
        CoordinateCase{"nul", std::string("g:a:1\0x", 7), "",
                       "Invalid version '1\\x00x' in g:a:1\\x00x: a coordinate may not hold a "
                       "control character"},
        CoordinateCase{
            "repositoryPrefix", "http://u:p@repo/!g:a:1", "",
            "Repository prefixes are not supported in coordinates: http://***@repo/!g:a:1 "
            "(set kelpforge.maven.repositories.release or .snapshot)"}),
    [](const auto& info) { return info.param.name; });

TEST_F(MavenRepositoryFixture, aLocalHitNeedsNoNetworkEvenWithDownloadsDisabled) {
    fs::copy(repositoryFixtures() / "local", m2(), fs::copy_options::recursive);
    auto service = this->service({{"kelpforge.maven.repositories.downloads.enabled", "false"}});
    auto found = service->findOrDownload("org.example:demo:1.0:zip");
    ASSERT_TRUE(found.isDone());
    fs::path file = m2() / "org/example/demo/1.0/demo-1.0.zip";
    EXPECT_EQ(file, found.get());
    EXPECT_EQ(m2() / "org/example/plain/2.0/plain-2.0.jar",
              service->findOrDownload("org.example:plain:2.0").get());
    EXPECT_TRUE(logged("Found " + file.string() + ", skipping download"));
    EXPECT_TRUE(repository_->paths().empty());
}

TEST_F(MavenRepositoryFixture, downloadsAReleaseAndChecksItsSha1) {
    auto service = this->service();
    fs::path file = service->findOrDownload("org.example:demo:1.0:zip").get();
    EXPECT_EQ(m2() / "org/example/demo/1.0/demo-1.0.zip", file);
    EXPECT_EQ(read(repositoryFixtures() / "remote" / kZip.substr(1)), read(file));
    EXPECT_EQ((std::vector<std::string>{kZip, kZip + ".sha1"}), repository_->paths());
    EXPECT_EQ((std::vector<std::string>{"org/example/demo/1.0/demo-1.0.zip"}), filesUnder(m2()));
    EXPECT_TRUE(logged("Downloading " + repository_->url(kZip)));
    EXPECT_TRUE(recordsAt(logging::Level::WARNING).empty());

    EXPECT_EQ(file, service->findOrDownload("org.example:demo:1.0:zip").get());
    EXPECT_EQ(2u, repository_->paths().size()) << "the second resolution is a local hit";
}

TEST_F(MavenRepositoryFixture, downloadsTheLatestSnapshotBuildUnderItsTimestampedName) {
    auto service = this->service();
    std::string build = latestSnapshotBuild();
    std::string folder = "/snapshots/org/example/demo/1.2-SNAPSHOT/";
    fs::path file = service->findOrDownload("org.example:demo:1.2-SNAPSHOT:zip").get();
    EXPECT_EQ(m2() / "org/example/demo/1.2-SNAPSHOT" / ("demo-" + build + ".zip"), file);
    EXPECT_EQ(
        (std::vector<std::string>{folder + "maven-metadata.xml", folder + "demo-" + build + ".zip",
                                  folder + "demo-" + build + ".zip.sha1"}),
        repository_->paths());
    (void)service->findOrDownload("org.example:demo:1.2-SNAPSHOT:zip").get();
    EXPECT_EQ(6u, repository_->paths().size()) << "a snapshot is fetched again";
}

struct LatestCase {
    std::string name;
    std::string text;
    std::vector<std::string> asked; // after the repository's own path
    std::string stored;             // relative to the local repository
};

class MavenLatestTest : public MavenRepositoryFixture,
                        public ::testing::WithParamInterface<LatestCase> {};

TEST_P(MavenLatestTest, downloadsFromTheFolderOfTheVersionItNames) {
    const auto& c = GetParam();
    auto service = this->service();
    std::string build = latestSnapshotBuild();
    auto expand = [&](std::string text) {
        if (auto at = text.find("<build>"); at != std::string::npos) {
            text.replace(at, 7, build);
        }
        return text;
    };
    fs::path file = service->findOrDownload(c.text).get();
    EXPECT_EQ(m2() / expand(c.stored), file);
    std::vector<std::string> asked;
    for (const auto& path : c.asked) {
        asked.push_back(expand(path));
    }
    EXPECT_EQ(asked, repository_->paths());
    EXPECT_EQ((std::vector<std::string>{expand(c.stored)}), filesUnder(m2()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, MavenLatestTest,
    ::testing::Values(LatestCase{"latestRelease",
                                 "org.example:demo:LATEST:zip",
                                 {"/releases/org/example/demo/maven-metadata.xml",
                                  "/releases/org/example/demo/1.1/demo-1.1.zip",
                                  "/releases/org/example/demo/1.1/demo-1.1.zip.sha1"},
                                 "org/example/demo/1.1/demo-1.1.zip"},
                      LatestCase{"latestSnapshot",
                                 "org.example:demo:LATEST-SNAPSHOT:zip",
                                 {"/snapshots/org/example/demo/maven-metadata.xml",
                                  "/snapshots/org/example/demo/1.2-SNAPSHOT/maven-metadata.xml",
                                  "/snapshots/org/example/demo/1.2-SNAPSHOT/demo-<build>.zip",
                                  "/snapshots/org/example/demo/1.2-SNAPSHOT/demo-<build>.zip.sha1"},
                                 "org/example/demo/1.2-SNAPSHOT/demo-<build>.zip"}),
    [](const auto& info) { return info.param.name; });

// A download that fails leaves nothing in the local repository, and the next resolution of the
// same text tries again.
struct FailureCase {
    std::string name;
    std::map<std::string, MavenRepositoryStandIn::Fault> faults;
    std::map<std::string, std::string> settings;
    std::string message; // the beginning of the failure's message
};

class MavenDownloadFailureTest : public MavenRepositoryFixture,
                                 public ::testing::WithParamInterface<FailureCase> {};

TEST_P(MavenDownloadFailureTest, leavesNoFileAndIsRetried) {
    const auto& c = GetParam();
    for (const auto& [path, fault] : c.faults) {
        repository_->fault(path, fault);
    }
    auto service = this->service(c.settings);
    std::string message = failure(service->findOrDownload("org.example:demo:1.0:zip"));
    std::string expected = c.message;
    if (auto at = expected.find("<url>"); at != std::string::npos) {
        expected.replace(at, 5, repository_->url(kZip));
    }
    ASSERT_NE("", message) << "the download failed";
    EXPECT_EQ(expected, message.substr(0, expected.size())) << message;
    EXPECT_TRUE(filesUnder(m2()).empty()) << "left: " << ::testing::PrintToString(filesUnder(m2()));

    repository_->clearFaults();
    EXPECT_EQ(m2() / "org/example/demo/1.0/demo-1.0.zip",
              service->findOrDownload("org.example:demo:1.0:zip").get());
    EXPECT_EQ(2u, repository_->count(kZip));
}

INSTANTIATE_TEST_SUITE_P(
    Table, MavenDownloadFailureTest,
    ::testing::Values(
        FailureCase{"notFound", {{kZip, {404}}}, {}, "An error occured downloading <url>"},
        FailureCase{"serverError",
                    {{kZip, {500, {}, std::string("error page")}}},
                    {},
                    "An error occured downloading <url>"},
        FailureCase{"redirectNotFollowed",
                    {{kZip, {302, {{"Location", "/elsewhere"}}}}},
                    {{"kelpforge.httpclient.followRedirects", "NEVER"}},
                    "An error occured downloading <url>"},
        FailureCase{"redirectToNothing",
                    {{kZip, {302, {{"Location", "/releases/missing.zip"}}}}},
                    {},
                    "An error occured downloading <url>"},
        FailureCase{"droppedConnection", {{kZip, {200, {}, std::string(4096, 'z'), 100}}}, {}, ""},
        FailureCase{"badSha1",
                    {{kZip + ".sha1", {200, {}, std::string(40, '0')}}},
                    {},
                    "Checksum mismatch for <url>: the repository publishes SHA-1 0000"},
        FailureCase{"badMd5WithoutSha1",
                    {{kZip + ".sha1", {404}}, {kZip + ".md5", {200, {}, std::string("abc  x")}}},
                    {},
                    "Checksum mismatch for <url>: the repository publishes MD5 abc, the download"},
        FailureCase{"checksumFetchDropped",
                    {{kZip + ".sha1", {200, {}, std::string(40, 'a'), 3}}},
                    {},
                    "Can't fetch <url>.sha1"}),
    [](const auto& info) { return info.param.name; });

TEST_F(MavenRepositoryFixture, aMissingChecksumWarnsOnceAndKeepsTheDownload) {
    repository_->fault(kZip + ".sha1", {404});
    repository_->fault(kZip + ".md5", {404});
    auto service = this->service();
    fs::path file = service->findOrDownload("org.example:demo:1.0:zip").get();
    EXPECT_TRUE(fs::exists(file));
    auto warnings = recordsAt(logging::Level::WARNING);
    ASSERT_EQ(1u, warnings.size());
    EXPECT_EQ("No checksum published for " + repository_->url(kZip) +
                  ": the download is kept unchecked",
              warnings[0].getMessage());
}

TEST_F(MavenRepositoryFixture, anMd5IsCheckedWhenNoSha1IsPublished) {
    repository_->fault(kZip + ".sha1", {404});
    auto service = this->service();
    EXPECT_TRUE(fs::exists(service->findOrDownload("org.example:demo:1.0:zip").get()));
    EXPECT_EQ((std::vector<std::string>{kZip, kZip + ".sha1", kZip + ".md5"}),
              repository_->paths());
    EXPECT_TRUE(recordsAt(logging::Level::WARNING).empty());
}

TEST_F(MavenRepositoryFixture, disabledDownloadsFailAfterTheVersionLookup) {
    auto service = this->service({{"kelpforge.maven.repositories.downloads.enabled", "false"}});
    std::string build = latestSnapshotBuild();
    EXPECT_EQ(
        "Download are disabled so can't download '" +
            repository_->url("/snapshots/org/example/demo/1.2-SNAPSHOT/demo-" + build + ".zip") +
            "'",
        failure(service->findOrDownload("org.example:demo:1.2-SNAPSHOT:zip")));
    EXPECT_EQ(
        (std::vector<std::string>{"/snapshots/org/example/demo/1.2-SNAPSHOT/maven-metadata.xml"}),
        repository_->paths());
    EXPECT_TRUE(filesUnder(m2()).empty());
}

TEST_F(MavenRepositoryFixture, aSnapshotAnywhereInTheTextNeedsTheSnapshotRepository) {
    auto service = maven({{"kelpforge.maven.cache", m2().string()}});
    try {
        (void)service->findOrDownload("org.example:demo:1.0:zip:x-SNAPSHOT");
        FAIL() << "resolved";
    } catch (const util::InvalidArgumentError& e) {
        EXPECT_STREQ("No snapshot repository set.", e.what());
    }
    // The failure released the text's permit: the next one is refused the same way.
    EXPECT_THROW((void)service->findOrDownload("org.example:demo:1.0:zip:x-SNAPSHOT"),
                 util::InvalidArgumentError);
}

TEST_F(MavenRepositoryFixture, addressesShowNoUserInformation) {
    std::string port = releases().substr(releases().rfind(':') + 1);
    auto service = this->service(
        {{"kelpforge.maven.repositories.release", "http://deployer:s3cret@127.0.0.1:" + port},
         {"kelpforge.maven.repositories.snapshot", "http://deployer:s3cret@127.0.0.1:" + port}});
    repository_->fault(kZip, {404});
    std::string masked = "http://***@127.0.0.1:" + port.substr(0, port.find('/')) + kZip;
    EXPECT_EQ("An error occured downloading " + masked,
              failure(service->findOrDownload("org.example:demo:1.0:zip")));
    (void)failure(service->findOrDownload("org.example:demo:9-SNAPSHOT:zip"));
    for (const auto& record : handler_->records()) {
        EXPECT_EQ(std::string::npos, record.getMessage().value_or("").find("s3cret"))
            << *record.getMessage();
        if (record.getError()) {
            EXPECT_EQ(std::string::npos, util::errors::text(record.getError()).find("s3cret"));
        }
    }
    EXPECT_TRUE(logged("Downloading " + masked));
}

TEST_F(MavenRepositoryFixture, versionsNamedByTheRepositoryMayNotLeaveIt) {
    repository_->fault(
        "/releases/org/example/demo/maven-metadata.xml",
        {200, {}, std::string("<metadata><release>../../../../x</release></metadata>")});
    auto service = this->service();
    std::string message = failure(service->findOrDownload("org.example:demo:LATEST:zip"));
    EXPECT_EQ("The metadata of org.example:demo in " + releases() +
                  " names the unusable version '../../../../x'",
              message);
    EXPECT_EQ(1u, repository_->paths().size());
    EXPECT_FALSE(fs::exists(folder_ / "x.zip"));
}

} // namespace
} // namespace kelpforge::core::service::maven
