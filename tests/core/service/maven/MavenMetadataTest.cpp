#include "MavenRepositoryFixture.hpp"

namespace kelpforge::core::service::maven {
namespace {

std::string metadata(const std::string& versioning, const std::string& outside = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metadata><groupId>g</groupId>"
           "<versioning>" +
           versioning + "</versioning>" + outside + "</metadata>";
}

struct ResolutionCase {
    std::string name;
    std::string version;
    std::string metadata;
    std::string expected;
};

class MavenVersionResolutionTest : public MavenFixture,
                                   public ::testing::WithParamInterface<ResolutionCase> {};

TEST_P(MavenVersionResolutionTest, readsTheVersionOutOfTheMetadata) {
    const auto& c = GetParam();
    auto service = maven();
    EXPECT_EQ(c.expected, c.version.ends_with("-SNAPSHOT") && c.version != "LATEST-SNAPSHOT"
                              ? service->extractLastSnapshotVersion(c.version, c.metadata)
                              : service->extractRealVersion(c.version, c.metadata));
}

INSTANTIATE_TEST_SUITE_P(
    Table, MavenVersionResolutionTest,
    ::testing::Values(
        ResolutionCase{"latestPrefersRelease", "LATEST",
                       metadata("<latest>1.3-SNAPSHOT</latest><release>1.2</release>"), "1.2"},
        ResolutionCase{"latestFallsBackOnLatest", "LATEST", metadata("<latest>1.3</latest>"),
                       "1.3"},
        ResolutionCase{"latestWithNeitherStays", "LATEST", metadata(""), "LATEST"},
        ResolutionCase{"latestSnapshotTakesLatestNeverRelease", "LATEST-SNAPSHOT",
                       metadata("<release>1.2</release><latest>1.3-SNAPSHOT</latest>"),
                       "1.3-SNAPSHOT"},
        // What deploy-file writes: no latest, the snapshot versions listed.
        ResolutionCase{"latestSnapshotWithoutLatestTakesTheLastListedSnapshot", "LATEST-SNAPSHOT",
                       metadata("<release>2.0</release><versions><version>1.0-SNAPSHOT</version>"
                                "<version>1.1-SNAPSHOT</version><version>2.0</version>"
                                "</versions>"),
                       "1.1-SNAPSHOT"},
        ResolutionCase{"latestSnapshotWithoutSnapshotsStays", "LATEST-SNAPSHOT",
                       metadata("<release>1.2</release>"), "LATEST-SNAPSHOT"},
        ResolutionCase{"releaseAnywhereCountsTheLastWins", "LATEST",
                       metadata("<release>1.0</release>", "<x><release>0.9</release></x>"), "0.9"},
        ResolutionCase{"untrimmed", "LATEST", metadata("<release> 1.0\n</release>"), " 1.0\n"},
        ResolutionCase{"snapshotTimestampAndBuild", "1.2-SNAPSHOT",
                       metadata("<snapshot><timestamp>20240101.101010</timestamp>"
                                "<buildNumber>7</buildNumber></snapshot>"),
                       "1.2-20240101.101010-7"},
        ResolutionCase{"snapshotWithoutBuildNumberStays", "1.2-SNAPSHOT",
                       metadata("<snapshot><timestamp>20240101.101010</timestamp></snapshot>"),
                       "1.2-SNAPSHOT"},
        ResolutionCase{"malformedStaysSilently", "1.2-SNAPSHOT", "<metadata><timestamp>",
                       "1.2-SNAPSHOT"},
        ResolutionCase{"malformedLatestStays", "LATEST", "<metadata><release>1</release",
                       "LATEST"}),
    [](const auto& info) { return info.param.name; });

TEST_F(MavenFixture, listsTheVersionsInsideVersioningOnly) {
    auto service = maven();
    auto versions = service->extractVersions(
        "<metadata><version>0.1</version><latest>out</latest><versioning>"
        "<version>0.2</version><latest>1.1-SNAPSHOT</latest><release>1.0</release>"
        "<versions><version> 1.0 </version><version>  </version><version>1.1-SNAPSHOT"
        "</version><version>1.0</version></versions></versioning></metadata>");
    EXPECT_EQ((Maven::Versions{"1.1-SNAPSHOT", "1.0", {"1.0", "1.1-SNAPSHOT", "1.0"}}), versions);
    EXPECT_EQ("Maven.Versions(latest=1.1-SNAPSHOT, release=1.0, versions=[1.0, 1.1-SNAPSHOT, 1.0])",
              versions.toString());
    EXPECT_EQ(Maven::Versions{}, service->extractVersions("<metadata>"));
    EXPECT_EQ("Maven.Versions(latest=null, release=null, versions=[])",
              Maven::Versions{}.toString());
    EXPECT_NE(Maven::Versions{}.hashCode(), versions.hashCode());
}

TEST_F(MavenRepositoryFixture, resolvesAgainstWhatMavenDeployed) {
    auto service = this->service();
    EXPECT_EQ("1.1", service->findVersion(releases(), "org.example", "demo", "LATEST").get());
    std::string withoutSlash = releases().substr(0, releases().size() - 1);
    EXPECT_EQ("1.1", service->findVersion(withoutSlash, "org.example", "demo", "LATEST").get());
    EXPECT_EQ(latestSnapshotBuild(),
              service->findVersion(snapshots(), "org.example", "demo", "1.2-SNAPSHOT").get());
    EXPECT_EQ("1.2-SNAPSHOT",
              service->findVersion(snapshots(), "org.example", "demo", "LATEST-SNAPSHOT").get());
    EXPECT_EQ(
        (std::vector<std::string>{"/releases/org/example/demo/maven-metadata.xml",
                                  "/releases/org/example/demo/maven-metadata.xml",
                                  "/snapshots/org/example/demo/1.2-SNAPSHOT/maven-metadata.xml",
                                  "/snapshots/org/example/demo/maven-metadata.xml"}),
        repository_->paths());
}

TEST_F(MavenRepositoryFixture, asksNoRepositoryForPlainVersionsOrLocalBases) {
    auto service = this->service();
    for (const auto& base : std::vector<std::optional<std::string>>{
             std::nullopt, "", "file:/repo", std::optional<std::string>(releases())}) {
        EXPECT_EQ("1.0", service->findVersion(base, "org.example", "demo", "1.0").get());
        EXPECT_EQ("latest", service->findVersion(base, "org.example", "demo", "latest").get());
        if (base && base->starts_with("http")) {
            continue;
        }
        auto done = service->findVersion(base, "org.example", "demo", "LATEST");
        EXPECT_TRUE(done.isDone()) << "no request for " << base.value_or("none");
        EXPECT_EQ("LATEST", done.get());
    }
    EXPECT_TRUE(repository_->paths().empty());
}

TEST_F(MavenRepositoryFixture, aRefusedAnswerLogsSevereAndKeepsTheVersion) {
    std::string base =
        "http://deployer:s3cret@127.0.0.1:" + releases().substr(releases().rfind(':') + 1);
    auto service = this->service();
    EXPECT_EQ("9.9-SNAPSHOT",
              service->findVersion(base, "org.example", "demo", "9.9-SNAPSHOT").get());
    auto severe = recordsAt(logging::Level::SEVERE);
    ASSERT_EQ(1u, severe.size());
    std::string url = "http://***@127.0.0.1:" + releases().substr(releases().rfind(':') + 1) +
                      "org/example/demo/9.9-SNAPSHOT/maven-metadata.xml";
    EXPECT_EQ("Invalid " + url + " response: (GET " + url +
                  ") 404\nWill default to version=9.9-SNAPSHOT.",
              severe[0].getMessage());
    EXPECT_NE(nullptr, severe[0].getError());
}

TEST_F(MavenRepositoryFixture, aDroppedMetadataAnswerKeepsTheVersion) {
    repository_->fault("/releases/org/example/demo/maven-metadata.xml",
                       {200, {}, std::string(200, 'x'), 20});
    auto service = this->service();
    EXPECT_EQ("LATEST", service->findVersion(releases(), "org.example", "demo", "LATEST").get());
    EXPECT_EQ(1u, recordsAt(logging::Level::SEVERE).size());
}

TEST_F(MavenRepositoryFixture, listsTheVersionsOfAnArtifact) {
    auto service = this->service();
    EXPECT_EQ((Maven::Versions{std::nullopt, "1.1", {"1.0", "1.1"}}),
              service->findAvailableVersions(releases(), "org.example", "demo").get());
    EXPECT_EQ((std::vector<std::string>{"1.0", "1.1"}),
              service->findAvailableVersions("org.example", "demo").get());
    EXPECT_EQ(Maven::Versions{},
              service->findAvailableVersions(releases(), "org.example", "missing").get());
    EXPECT_TRUE(logged("Looking for available version of org.example:missing"));
    EXPECT_TRUE(recordsAt(logging::Level::SEVERE).empty());
}

} // namespace
} // namespace kelpforge::core::service::maven
