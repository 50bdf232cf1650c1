/*
 * Checks what the Maven service derives from its configuration and from text: option defaults,
 * repository paths, the local repository root, project coordinates and the headers for each host.
 * The table tests get a service from maven(), passing the row's configuration where it matters,
 * and compare one result with the row. Files and environment variables that a row needs are put in
 * place before the service is built. The last test runs the built program and looks for the same
 * option list in its help.
 */
#include "MavenFixture.hpp"

#include "core/util/Errors.hpp"

#include <sstream>

namespace kelpforge::core::service::maven {
namespace {

// Builds the service twice, first with no configuration and then with two keys set. The other
// getters checked on the second service therefore still show defaults.
TEST_F(MavenFixture, DeclaresItsNineSettingsAndStartsFromThem) {
    auto defaults = maven();
    EXPECT_EQ(std::nullopt, defaults->snapshotRepository()) << "<unset> is none";
    EXPECT_FALSE(defaults->canDownload());
    // Looks at the registration and not the instance: Maven has to be on offer as a ConfigHolder
    // as well as under its own type.
    const auto* registration = registry_->find(typeid(Maven));
    ASSERT_NE(nullptr, registration);
    EXPECT_TRUE(registration->providesType(typeid(configuration::ConfigHolder)));

    auto service = maven({{"kelpforge.maven.repositories.snapshot", "http://snapshots/"},
                          {"kelpforge.maven.repositories.downloads.enabled", "true"}});
    // The keys are sorted before the comparison, so the order of declaration is free, but a
    // missing, extra or repeated key fails.
    std::vector<std::string> keys;
    for (const auto& info : Maven::options().infos()) {
        keys.emplace_back(info.key);
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ((std::vector<std::string>{
                  "kelpforge.maven.cache", "kelpforge.maven.forceCustomSettingsXml",
                  "kelpforge.maven.http.connectTimeout", "kelpforge.maven.http.stallTimeout",
                  "kelpforge.maven.preferCustomSettingsXml",
                  "kelpforge.maven.repositories.downloads.enabled",
                  "kelpforge.maven.repositories.httpHeaders",
                  "kelpforge.maven.repositories.release", "kelpforge.maven.repositories.snapshot"}),
              keys);
    EXPECT_EQ("http://snapshots/", service->snapshotRepository());
    EXPECT_TRUE(service->canDownload());
    EXPECT_EQ(30000, service->connectTimeout());
    EXPECT_EQ(30000, service->stallTimeout());
    EXPECT_TRUE(service->releaseRepository().ends_with("/"));
    EXPECT_TRUE(service->headers().empty());
    EXPECT_EQ(defaultRoot(), service->getM2());
}

// The file and folder versions are separate because a snapshot's file name carries a timestamp
// while its folder ends in -SNAPSHOT. Group, artifact and type are the same for each row and stand
// in the test.
struct RelativePathCase {
    std::string name;
    std::optional<std::string> base;
    std::string fileVersion;
    // Brings its own leading hyphen: -tests gives demo-1.2-tests.zip.
    std::optional<std::string> classifier;
    std::string folderVersion;
    std::string expected;
};

class MavenRelativePathTest : public MavenFixture,
                              public ::testing::WithParamInterface<RelativePathCase> {};

// The dots of the group become folders, so org.example, demo and 1.2 give org/example/demo/1.2/,
// followed by the file name.
TEST_P(MavenRelativePathTest, FollowsTheRepositoryLayout) {
    const auto& c = GetParam();
    EXPECT_EQ(c.expected, maven()->toRelativePath(c.base, "org.example", "demo", c.fileVersion,
                                                  c.classifier, "zip", c.folderVersion));
}

// A classifier of two spaces counts as none. A base gets a slash only if it lacks one, so the two
// base rows end in the same address, and without a base the path stays relative.
INSTANTIATE_TEST_SUITE_P(
    Table, MavenRelativePathTest,
    ::testing::Values(RelativePathCase{"noBase", std::nullopt, "1.2", "-tests", "1.2",
                                       "org/example/demo/1.2/demo-1.2-tests.zip"},
                      RelativePathCase{"noClassifier", std::nullopt, "1.2", std::nullopt, "1.2",
                                       "org/example/demo/1.2/demo-1.2.zip"},
                      RelativePathCase{"blankClassifier", std::nullopt, "1.2", "  ", "1.2",
                                       "org/example/demo/1.2/demo-1.2.zip"},
                      RelativePathCase{"baseWithoutSlash", "http://repo/m2", "1.2", std::nullopt,
                                       "1.2", "http://repo/m2/org/example/demo/1.2/demo-1.2.zip"},
                      RelativePathCase{"baseWithSlash", "http://repo/m2/", "1.2", std::nullopt,
                                       "1.2", "http://repo/m2/org/example/demo/1.2/demo-1.2.zip"},
                      RelativePathCase{
                          "snapshot", std::nullopt, "1.0-20240101.101010-3", std::nullopt,
                          "1.0-SNAPSHOT",
                          "org/example/demo/1.0-SNAPSHOT/demo-1.0-20240101.101010-3.zip"}),
    [](const auto& info) { return info.param.name; });

// One row of the root lookup. A row without settings writes no settings.xml, so the cache value
// alone decides.
struct M2HomeCase {
    std::string name;
    std::string cache;                   // kelpforge.maven.cache
    std::optional<std::string> settings; // settings.xml in the default root
    std::string expected;                // "<default>", "<home>/..." or a literal path
};

class MavenM2HomeTest : public MavenFixture, public ::testing::WithParamInterface<M2HomeCase> {
protected:
    // Runs even after a failed check, so the variable set in the test body can't reach later tests
    // in the same process.
    void TearDown() override {
        ::unsetenv("KELPFORGE_M2_TEST");
        MavenFixture::TearDown();
    }
};

// The variable and the settings file have to be there before getM2 is called, since the root may
// be worked out from both.
TEST_P(MavenM2HomeTest, FindsTheLocalRepositoryRoot) {
    const auto& c = GetParam();
    ::setenv("KELPFORGE_M2_TEST", "/from/env", 1);
    if (c.settings) {
        write(defaultRoot() / "settings.xml", *c.settings);
    }
    // The mark <home> has 6 characters, so substr(6) leaves /custom/repo to append to the home
    // folder. The strings are joined because the / operator of fs::path would drop the left side
    // when the right side is absolute.
    fs::path expected = c.expected == "<default>" ? defaultRoot()
                        : c.expected.starts_with("<home>")
                            ? fs::path(home_.string() + c.expected.substr(6))
                            : fs::path(c.expected);
    EXPECT_EQ(expected, maven({{"kelpforge.maven.cache", c.cache}})->getM2());
}

// Only the exact word auto gives the default root and lets localRepository move it; AUTO is a
// folder name, and an explicit folder wins over the settings. The tag doesn't count at the very
// start of the text, its value isn't trimmed, and an empty value or a missing closing tag leaves
// the default root. The user.home and env properties are expanded, while an unknown one such as
// ${nope} stays as written.
INSTANTIATE_TEST_SUITE_P(
    Table, MavenM2HomeTest,
    ::testing::Values(
        M2HomeCase{"auto", "auto", std::nullopt, "<default>"},
        M2HomeCase{"upperCaseIsAFolder", "AUTO", std::nullopt, "AUTO"},
        M2HomeCase{"explicitFolder", "/srv/m2", std::nullopt, "/srv/m2"},
        M2HomeCase{"settingsMovesTheRoot", "auto",
                   "<settings>\n  <localRepository>/data/m2</localRepository>\n</settings>",
                   "/data/m2"},
        M2HomeCase{"tagAtOffsetZero", "auto", "<localRepository>/data/m2</localRepository>",
                   "<default>"},
        M2HomeCase{"emptyTag", "auto", "<s><localRepository></localRepository></s>", "<default>"},
        M2HomeCase{"untrimmed", "auto", "<s><localRepository> /x </localRepository></s>", " /x "},
        M2HomeCase{"noClosingTag", "auto", "<s><localRepository>/x</s>", "<default>"},
        M2HomeCase{"userHome", "auto",
                   "<s><localRepository>${user.home}/custom/repo</localRepository></s>",
                   "<home>/custom/repo"},
        M2HomeCase{"environment", "auto",
                   "<s><localRepository>${env.KELPFORGE_M2_TEST}/repo</localRepository></s>",
                   "/from/env/repo"},
        M2HomeCase{"unknownPropertyKept", "auto",
                   "<s><localRepository>${nope}/repo</localRepository></s>", "${nope}/repo"},
        M2HomeCase{"explicitIgnoresSettings", "/srv/m2",
                   "<s><localRepository>/data/m2</localRepository></s>", "/srv/m2"}),
    [](const auto& info) { return info.param.name; });

TEST_F(MavenFixture, AnUnreadableSettingsFileKeepsTheDefaultRoot) {
    fs::create_directories(defaultRoot() / "settings.xml"); // a folder: it cannot be read
    // An unreadable file is treated like a missing one, so the caller gets the default root and no
    // exception.
    EXPECT_EQ(defaultRoot(), maven()->getM2());
}

// The expected coordinates. nullopt means that the element wasn't found, while an empty string
// means that it was there without text, as in the last row of the table.
struct GavCase {
    std::string name;
    std::string pom;
    std::optional<std::string> groupId;
    std::optional<std::string> artifactId;
    std::optional<std::string> version;
};

class MavenGavTest : public MavenFixture, public ::testing::WithParamInterface<GavCase> {};

TEST_P(MavenGavTest, ReadsTheProjectCoordinates) {
    const auto& c = GetParam();
    std::istringstream in(c.pom);
    auto gav = maven()->extractGav(in);
    EXPECT_EQ(c.groupId, gav.groupId);
    EXPECT_EQ(c.artifactId, gav.artifactId);
    EXPECT_EQ(c.version, gav.version);
    // Nothing may be left in elements after a complete document, however deeply it was nested.
    EXPECT_TRUE(gav.elements.empty());
}

// A parent with all three coordinates. Its group and version may stand in for missing ones of the
// project, its artifactId may not.
const std::string kParent =
    "<parent><groupId>org.parent</groupId><artifactId>parent-art</artifactId>"
    "<version>9</version></parent>";

// The project's own groupId and version win whether they come before or after the parent.
// ownAfterParent has no artifactId of its own and expects none, although the parent has one.
// Values are trimmed, and names with a prefix or inside a dependency don't count. In
// declaredEncoding the byte E9 is é in ISO-8859-1 and comes out as the two UTF-8 bytes C3 A9.
INSTANTIATE_TEST_SUITE_P(
    Table, MavenGavTest,
    ::testing::Values(
        GavCase{"own",
                "<project><groupId> org.own </groupId><artifactId>art</artifactId>"
                "<version>\n1.0\n</version></project>",
                "org.own", "art", "1.0"},
        GavCase{"parentOnly", "<project>" + kParent + "<artifactId>art</artifactId></project>",
                "org.parent", "art", "9"},
        GavCase{"ownAfterParent",
                "<project>" + kParent + "<groupId>g</groupId><version>2</version></project>", "g",
                std::nullopt, "2"},
        GavCase{"ownBeforeParent",
                "<project><groupId>g</groupId><version>2</version>" + kParent + "</project>", "g",
                std::nullopt, "2"},
        GavCase{"dependenciesIgnored",
                "<project><dependencies><dependency><groupId>x</groupId><version>5</version>"
                "</dependency></dependencies><artifactId>a</artifactId></project>",
                std::nullopt, "a", std::nullopt},
        GavCase{"prefixedNamesIgnored",
                "<pom:project xmlns:pom='http://maven.apache.org/POM/4.0.0'><pom:version>1"
                "</pom:version></pom:project>",
                std::nullopt, std::nullopt, std::nullopt},
        GavCase{"declaredEncoding",
                "<?xml version='1.0' encoding='ISO-8859-1'?><project><version>\xE9t\xE9"
                "</version></project>",
                std::nullopt, std::nullopt, "\xC3\xA9t\xC3\xA9"},
        // No external entity is ever read: the reference expands to nothing.
        GavCase{
            "externalEntityNotRead",
            "<!DOCTYPE project [<!ENTITY x SYSTEM 'file:///etc/passwd'>]>"
            "<project><version>&x;</version></project>",
            std::nullopt,
            std::nullopt,
            "",
        }),
    [](const auto& info) { return info.param.name; });

// Four texts have to be refused: a wrong closing tag, plain text, no text at all, and a document
// whose entities grow out of hand. Each must end in InvalidStateError with a cause and a message
// that names the line.
TEST_F(MavenFixture, AProjectFileThatIsNotXmlFailsWithItsCause) {
    auto service = maven();
    std::string lol = "<!DOCTYPE p [<!ENTITY a 'aaaaaaaaaa'>";
    std::string previous = "a";
    // Each entity repeats the one before it ten times. The first has 10 characters, so b0 stands
    // for 100, b1 for 1,000 and b8, which the body uses, for 10,000,000,000. The parser has to
    // give up instead of expanding it.
    for (int i = 0; i < 9; ++i) {
        std::string name = "b" + std::to_string(i);
        lol += "<!ENTITY " + name + " '" + std::string() + "&" + previous + ";&" + previous + ";&" +
               previous + ";&" + previous + ";&" + previous + ";&" + previous + ";&" + previous +
               ";&" + previous + ";&" + previous + ";&" + previous + ";'>";
        previous = name;
    }
    lol += "]><p>&" + previous + ";</p>";
    for (const std::string& text : {std::string("<project><version>1</project>"),
                                    std::string("not xml"), std::string(), lol}) {
        std::istringstream in(text);
        try {
            (void)service->extractGav(in);
            // Unlike FAIL, this lets the loop go on to the remaining texts. The message shows only
            // the first 40 characters, as the last text is long.
            ADD_FAILURE() << "accepted " << text.substr(0, 40);
        } catch (const util::InvalidStateError& e) {
            EXPECT_NE(nullptr, e.cause());
            EXPECT_NE(std::string::npos, std::string(e.what()).find("line ")) << e.what();
        }
    }
}

// One property text and the headers it must give. A host with no header is still an entry and
// differs from a host that isn't listed.
struct HeadersCase {
    std::string name;
    std::string text;
    Maven::Headers expected;
};

class MavenHeadersTest : public MavenFixture, public ::testing::WithParamInterface<HeadersCase> {};

TEST_P(MavenHeadersTest, ParsesOneHeaderPerHost) {
    EXPECT_EQ(GetParam().expected,
              maven({{"kelpforge.maven.repositories.httpHeaders", GetParam().text}})->headers());
}

// An entry reads host, =, header name, space, value. The value is trimmed at its ends but keeps
// inner spaces; without a space it is empty, and a blank entry leaves the host with no header. The
// text follows the rules of a properties file: # starts a comment, : works like =, a backslash
// continues the line, and a later entry for the same host replaces the earlier one, so X-A ends as
// 3.
INSTANTIATE_TEST_SUITE_P(
    Table, MavenHeadersTest,
    ::testing::Values(HeadersCase{"unset", "<unset>", {}},
                      HeadersCase{"one",
                                  "repo.example=Authorization Bearer abc",
                                  {{"repo.example", {{"Authorization", "Bearer abc"}}}}},
                      HeadersCase{"valueOfSeveralWords",
                                  "h=X-Token  one two  three ",
                                  {{"h", {{"X-Token", "one two  three"}}}}},
                      HeadersCase{"noSpace", "h=X-Flag", {{"h", {{"X-Flag", ""}}}}},
                      HeadersCase{"blankValue", "h=   ", {{"h", {}}}},
                      HeadersCase{"severalHostsCommentsAndContinuation",
                                  "# repositories\na=X-A 1\nb:X-B \\\n  2\na=X-A 3",
                                  {{"a", {{"X-A", "3"}}}, {"b", {{"X-B", "2"}}}}}),
    [](const auto& info) { return info.param.name; });

// The settings hold credentials under kelpforge.h, the id that belongs to host h. The blank h=
// entry has to keep them out, so it serves as a way to switch credentials off for one host.
TEST_F(MavenFixture, ABlankHostEntrySendsNothingAndLooksNothingUp) {
    write(userSettings(), "<settings><servers><server><id>kelpforge.h</id><username>u</username>"
                          "<password>p</password></server></servers></settings>");
    auto service = maven({{"kelpforge.maven.repositories.httpHeaders", "h="}});
    auto request = service->newHttpRequest("h").uri("http://h/x").build();
    EXPECT_TRUE(request.headers().empty());
    EXPECT_EQ("GET", request.method());
}

// The C++ literal puts a backslash and an n into the property text, which turns into a real line
// break, and a header value can't hold one. The second call checks that the first failure isn't
// remembered as a host without headers and that the password in the settings doesn't step in.
TEST_F(MavenFixture, AHeaderTheClientRefusesFailsEveryRequestToItsHost) {
    write(userSettings(), "<settings><servers><server><id>kelpforge.h</id>"
                          "<password>p</password></server></servers></settings>");
    auto service = maven({{"kelpforge.maven.repositories.httpHeaders", "h=X-Bad one\\ntwo"}});
    EXPECT_THROW((void)service->newHttpRequest("h"), util::InvalidArgumentError);
    EXPECT_THROW((void)service->newHttpRequest("h"), util::InvalidArgumentError);
}

// The tool as a user runs it: every command's help lists Maven's settings as shared options,
// and listing them creates no Maven (nothing is read from the home folder).
TEST_F(MavenFixture, TheBinaryListsTheSettingsAmongTheSharedOptions) {
    fs::path out = folder_ / "help.txt";
    // Unfinished XML where the root lookup reads its settings; the help has to succeed regardless.
    write(defaultRoot() / "settings.xml", "<broken");
    // Dropping one variable and pointing KUBECONFIG at a path that doesn't exist keeps the
    // machine's own setup out of the run. KELPFORGE_BINARY is joined with the literals around it,
    // so it has to be a string literal itself. Errors go to the same file as the help and show up
    // in a failure message.
    std::string command = "env -u ARGOCD_APP_PARAMETERS KUBECONFIG=/nonexistent '" KELPFORGE_BINARY
                          "' help -Duser.home='" +
                          home_.string() + "' >'" + out.string() + "' 2>&1";
    int status = std::system(command.c_str());
    // system returns a wait status, from which WEXITSTATUS takes the exit code.
    ASSERT_EQ(0, WEXITSTATUS(status));
    std::string text = read(out);
    // Goes by the list that the service declares, so a new option is checked here too. The text
    // after the key makes sure that it has an option line and isn't just mentioned.
    for (const auto& info : Maven::options().infos()) {
        EXPECT_NE(std::string::npos, text.find("--" + std::string(info.key) + " (default: "))
            << info.key << "\n"
            << text;
    }
}

} // namespace
} // namespace kelpforge::core::service::maven
