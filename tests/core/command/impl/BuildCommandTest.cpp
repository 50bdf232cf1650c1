/*
 * Tests the build command partly by direct calls, for its coordinate check and result text, and
 * otherwise by running the tool on a small project and looking at the files it leaves. The run
 * tests share a fixture that writes only a manifest into the project folder. Each test adds the
 * descriptors or pom.xml it needs, runs build, then checks the exit status, the log and the jar.
 * Archives are read back with Python instead of the project's own code, so that a mistake in
 * writing can't be hidden by the same mistake in reading.
 */
#include "core/command/impl/BuildCommand.hpp"
#include "core/command/impl/ToolRunner.hpp"
#include "core/service/Registry.hpp"
#include "core/util/Base64.hpp"
#include "core/util/Errors.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

namespace kelpforge::core::command::impl {
namespace {

namespace fs = std::filesystem;
using testing::ToolRun;
using testing::ToolRunner;

// One coordinate and whether the check should accept it. GoogleTest uses the name as the suffix of
// the test's name, so it has to be unique and made of letters and digits.
struct CoordinateCase {
    std::string name;
    std::string value;
    bool valid;
};

class BuildCoordinateTest : public ::testing::TestWithParam<CoordinateCase> {};

// The label stays the same in all cases, as only the value decides the outcome.
TEST_P(BuildCoordinateTest, OnlySafePathSegmentsPass) {
    const auto& c = GetParam();
    if (c.valid) {
        EXPECT_NO_THROW(BuildCommand::checkCoordinate("version", c.value));
    } else {
        EXPECT_THROW(BuildCommand::checkCoordinate("version", c.value), util::InvalidArgumentError);
    }
}

// The cases mark the edges of the rule: single dots may separate parts, but 1..0 is refused just
// as .. is. An empty value, a slash, a blank and the two UTF-8 bytes of an accented letter are
// refused too. Coordinates end up as folder and file names, which is why these matter.
INSTANTIATE_TEST_SUITE_P(Values, BuildCoordinateTest,
                         ::testing::Values(CoordinateCase{"dotted", "com.example.app", true},
                                           CoordinateCase{"snapshot", "1.0.0-SNAPSHOT", true},
                                           CoordinateCase{"underscore", "my_web", true},
                                           CoordinateCase{"empty", "", false},
                                           CoordinateCase{"parent", "..", false},
                                           CoordinateCase{"parentInside", "1..0", false},
                                           CoordinateCase{"slash", "a/b", false},
                                           CoordinateCase{"traversal", "../../etc", false},
                                           CoordinateCase{"blank", "1 0", false},
                                           CoordinateCase{"nonAscii", "v\xC3\xA9", false}),
                         [](const auto& info) { return info.param.name; });

TEST(BuildCommandTest, ResultTextAndCompletion) {
    BuildCommand::BuildResult result{"g", "a", "1", "/t/a-1.jar"};
    EXPECT_EQ(result.toString(), "BuildCommand.BuildResult(group=g, artifact=a, version=1, "
                                 "jar=/t/a-1.jar)");
    // Neither the result text nor the completion looks up a service here, so an empty registry
    // that was never started is enough.
    service::Registry registry(std::vector<service::Registration>{});
    BuildCommand command(registry);
    EXPECT_EQ(command.complete({}, "deployInLocalRepository"),
              (std::vector<std::string>{"false", "true"}));
    // An option without a fixed set of values completes to nothing and is not an error.
    EXPECT_TRUE(command.complete({}, "dir").empty());
}

// Reads an archive back with Python's zipfile: entries in order, with method, extra field,
// UTF-8 flag, Unix mode and content.
nlohmann::json readZip(const fs::path& archive) {
    // The upper 16 bits of external_attr hold the Unix mode, hence the shift. Content travels as
    // Base64 because JSON strings can't carry arbitrary bytes, and infolist() keeps the archive's
    // own order, which the tests rely on.
    const char* script =
        "import base64, json, sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "print(json.dumps([{'name': i.filename, 'method': i.compress_type,\n"
        "  'extra': i.extra.hex(), 'dir': i.is_dir(), 'year': i.date_time[0],\n"
        "  'mode': i.external_attr >> 16,\n"
        "  'data': base64.b64encode(z.read(i)).decode()} for i in z.infolist()]))\n";
    // The script and its output land beside the archive and are overwritten by the next call.
    fs::path out = archive.parent_path() / "zip.json";
    fs::path py = archive.parent_path() / "zip.py";
    ToolRunner::write(py, script);
    std::string command =
        "/usr/bin/python3 '" + py.string() + "' '" + archive.string() + "' >'" + out.string() + "'";
    if (std::system(command.c_str()) != 0) {
        // nullptr turns into a JSON null, so the caller can notice the failure with is_array()
        // instead of getting a parse error from incomplete output.
        return nullptr;
    }
    return nlohmann::json::parse(ToolRunner::read(out));
}

std::string base64(const std::string& text) {
    return util::Base64::encode(text);
}

// Gives each test a project that holds a manifest and nothing else, so a test can add exactly the
// files its case is about.
class BuildCommandRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The relative --dir p in the tests below names this folder.
        project_ = tool_.root() / "p";
        ToolRunner::write(project_ / "kelpforge/manifest.json", kManifest);
    }

    // The local repository's default place under the tool's home, where installed jars are
    // expected.
    fs::path m2() const { return tool_.home() / ".m2" / "repository"; }

    // Contains a placeholder that no test defines, so a manifest that was substituted on its way
    // into the archive would differ from this text.
    static constexpr const char* kManifest = "{\"alveoli\":[{\"name\":\"{{not.substituted}}\"}]}";
    ToolRunner tool_;
    fs::path project_;
};

TEST_F(BuildCommandRunTest, ArchiveHoldsTheBundleLayoutAndIsInstalled) {
    if (::access("/usr/bin/python3", X_OK) != 0) {
        GTEST_SKIP() << "needs /usr/bin/python3 to read the archive back";
    }
    auto kube = project_ / "kelpforge" / "kubernetes";
    // The files to be packed lie at three depths and use the extensions yaml, json and yml. The
    // others should be left out for different reasons: c.YAML for its upper-case extension,
    // readme.md for its type, and other/x.yaml for lying outside the kubernetes folder.
    ToolRunner::write(kube / "a.yaml", "kind: ConfigMap\n");
    ToolRunner::write(kube / "sub" / "b.json", "{\"kind\":\"Service\"}");
    ToolRunner::write(kube / "sub" / "deeper" / "c.yml", "kind: Pod\n");
    ToolRunner::write(kube / "c.YAML", "ignored");
    ToolRunner::write(kube / "readme.md", "ignored");
    ToolRunner::write(project_ / "other" / "x.yaml", "ignored");

    ToolRun r = tool_.run("build --dir p --group com.example.app --artifact web --version 1.0.0");
    ASSERT_EQ(r.status, 0) << r.all();
    fs::path jar = project_ / "target" / "web-1.0.0.jar";
    EXPECT_NE(r.all().find("Built " + jar.string()), std::string::npos) << r.all();
    // The dots of the group become folders, then artifact and version follow: com.example.app, web
    // and 1.0.0 give com/example/app/web/1.0.0/web-1.0.0.jar. The dots of the version stay.
    fs::path installed = m2() / "com/example/app/web/1.0.0/web-1.0.0.jar";
    EXPECT_NE(r.all().find("Installed " + installed.string()), std::string::npos) << r.all();
    EXPECT_NE(r.all().find("Project successfully built."), std::string::npos);
    ASSERT_TRUE(fs::exists(installed));
    EXPECT_EQ(ToolRunner::read(installed), ToolRunner::read(jar));
    // Nothing but the archive goes into the local repository.
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(m2())) {
        files += e.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files, 1u);

    auto entries = readZip(jar);
    ASSERT_TRUE(entries.is_array()) << "python could not read " << jar;
    std::vector<std::string> names;
    for (const auto& e : entries) {
        names.push_back(e["name"]);
        // 8 is the ZIP format's number for deflate; an entry that is merely stored has 0.
        EXPECT_EQ(e["method"], 8) << e["name"] << " is not deflated";
        // ZIP dates start in 1980, so an entry whose time was left unset would show a year far
        // below this bound.
        EXPECT_GE(e["year"].get<int>(), 2024) << e["name"] << " has no write time";
        // unzip extracts what the entry says, less the umask: nothing writable by others.
        EXPECT_EQ(e["mode"], e["dir"].get<bool>() ? 040755 : 0100644) << e["name"];
    }
    // The walk order is the file system's, so compare the descriptors as a set after the fixed
    // head, and check that each folder's files follow its parent.
    ASSERT_GE(names.size(), 4u);
    // The size check above keeps begin() + 4 within the list, both here and for the descriptors.
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
              (std::vector<std::string>{"META-INF/MANIFEST.MF", "kelpforge/",
                                        "kelpforge/manifest.json", "kelpforge/kubernetes/"}));
    // The subfolders sub and sub/deeper get no entries of their own, so exactly three names remain
    // after the head.
    std::vector<std::string> descriptors(names.begin() + 4, names.end());
    std::sort(descriptors.begin(), descriptors.end());
    EXPECT_EQ(descriptors, (std::vector<std::string>{"kelpforge/kubernetes/a.yaml",
                                                     "kelpforge/kubernetes/sub/b.json",
                                                     "kelpforge/kubernetes/sub/deeper/c.yml"}));
    // Lines of a jar manifest end in CRLF, and the empty line at the end closes its main section.
    EXPECT_EQ(entries[0]["data"], base64("Manifest-Version: 1\r\nGenerator: BuildCommand\r\n\r\n"));
    // ZIP stores numbers low byte first, so the id 0xCAFE reads as fe ca and the length 0 as 00
    // 00.
    EXPECT_EQ(entries[0]["extra"], "feca0000"); // header id 0xCAFE, no data
    for (size_t i = 1; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i]["extra"], "") << names[i];
    }
    EXPECT_TRUE(entries[1]["dir"].get<bool>());
    EXPECT_EQ(entries[1]["data"], "");
    EXPECT_EQ(entries[2]["data"], base64(kManifest)); // unchanged, no placeholder substitution
    for (const auto& name : {"a.yaml", "sub/b.json"}) {
        std::string entry = std::string("kelpforge/kubernetes/") + name;
        EXPECT_NE(r.all().find("Including " + entry), std::string::npos) << entry;
    }
    // A file that is passed over is not named in the log either.
    EXPECT_EQ(r.all().find("c.YAML"), std::string::npos);

    // A second build replaces both copies.
    ToolRunner::write(kube / "a.yaml", "kind: Secret\n");
    ASSERT_EQ(
        tool_.run("build --dir p --group com.example.app --artifact web --version 1.0.0").status,
        0);
    EXPECT_EQ(ToolRunner::read(installed), ToolRunner::read(jar));
    auto again = readZip(jar);
    // The entry is found by its name, as its position depends on the order in which the file
    // system lists the folder.
    for (const auto& e : again) {
        if (e["name"] == "kelpforge/kubernetes/a.yaml") {
            EXPECT_EQ(e["data"], base64("kind: Secret\n"));
        }
    }
}

TEST_F(BuildCommandRunTest, OnlyManifestGivesThreeEntries) {
    if (::access("/usr/bin/python3", X_OK) != 0) {
        GTEST_SKIP() << "needs /usr/bin/python3 to read the archive back";
    }
    ToolRun r = tool_.run("build --dir p --group g --artifact a --version 1 "
                          "--deployInLocalRepository false");
    ASSERT_EQ(r.status, 0) << r.all();
    auto entries = readZip(project_ / "target" / "a-1.jar");
    // Without a kubernetes folder there is no entry for one: the three are META-INF/MANIFEST.MF,
    // kelpforge/ and kelpforge/manifest.json.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2]["name"], "kelpforge/manifest.json");
    // With installing turned off, not even the .m2 folder is created.
    EXPECT_FALSE(fs::exists(tool_.home() / ".m2"));
    EXPECT_EQ(r.all().find("Installed "), std::string::npos);
}

TEST_F(BuildCommandRunTest, MissingCoordinatesComeFromThePom) {
    // The parent has a group and a version, the project itself only an artifact and a version. So
    // the group has to be inherited as org.parent, while the project's 2.0.0 has to win over the
    // parent's 9.
    ToolRunner::write(project_ / "pom.xml",
                      "<project><parent><groupId>org.parent</groupId><version>9</version>"
                      "</parent><artifactId>from-pom</artifactId><version>2.0.0</version>"
                      "</project>");
    // Group and artifact from the command line win over the pom, which supplies just the missing
    // version: cli-2.0.0.jar.
    ToolRun r = tool_.run("build --dir p --group org.cli --artifact cli");
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(fs::exists(project_ / "target" / "cli-2.0.0.jar"));
    EXPECT_TRUE(fs::exists(m2() / "org/cli/cli/2.0.0/cli-2.0.0.jar"));

    r = tool_.run("build --dir p");
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(fs::exists(m2() / "org/parent/from-pom/2.0.0/from-pom-2.0.0.jar"));
}

struct FailureCase {
    std::string name;
    std::string pom; // empty: no pom.xml
    std::string arguments;
    // May contain <project>, which stands for the project folder's path, as that is known only at
    // run time.
    std::string message;
};

// WithParamInterface adds the parameter without a second ::testing::Test base, which TestWithParam
// would bring in next to the one from BuildCommandRunTest.
class BuildCommandFailureTest : public BuildCommandRunTest,
                                public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BuildCommandFailureTest, FailsBeforeWritingAnything) {
    const auto& c = GetParam();
    if (!c.pom.empty()) {
        ToolRunner::write(project_ / "pom.xml", c.pom);
    }
    ToolRun r = tool_.run("build " + c.arguments);
    EXPECT_EQ(r.status, 1) << r.all();
    std::string message = c.message;
    // Replaces the first occurrence only, which is enough because no message holds the token
    // twice.
    for (std::string token : {"<project>"}) {
        if (auto at = message.find(token); at != std::string::npos) {
            message.replace(at, token.size(), project_.string());
        }
    }
    EXPECT_NE(r.err.find(message), std::string::npos) << r.all();
    EXPECT_FALSE(fs::exists(project_ / "target"));
    EXPECT_FALSE(fs::exists(tool_.home() / ".m2" / "repository"));
    // Meant for the ../../etc case: no folder of that name may have appeared in the tool's root.
    EXPECT_FALSE(fs::exists(tool_.root() / "etc"));
}

// Coordinates are checked whether they come from the command line or from the pom, so there is a
// traversing value for each source. The folder home gets past the existence check that stops
// nowhere, and so reaches the complaint about the manifest.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildCommandFailureTest,
    ::testing::Values(
        FailureCase{"noPom", "", "--dir p --version 1",
                    "No pom at <project>/pom.xml, ensure to set group, artifact and version on "
                    "the CLI"},
        FailureCase{"pomWithoutVersion",
                    "<project><groupId>g</groupId><artifactId>a</artifactId>"
                    "</project>",
                    "--dir p", "No version in <project>/pom.xml"},
        FailureCase{"traversingVersion", "", "--dir p --group g --artifact a --version ../../etc",
                    "Invalid version '../../etc'"},
        FailureCase{"traversingPomGroup",
                    "<project><groupId>..</groupId><artifactId>a</artifactId><version>1</version>"
                    "</project>",
                    "--dir p", "Invalid groupId '..'"},
        FailureCase{"missingProject", "", "--dir nowhere --group g --artifact a --version 1",
                    "nowhere does not exist"},
        FailureCase{"missingManifest", "", "--dir home --group g --artifact a --version 1",
                    "No manifest.json in "}),
    [](const auto& info) { return info.param.name; });

// The tool is started in another folder with an absolute --dir, which is the only way to tell a
// build folder taken from the project apart from one taken from the working folder. An absolute
// --builddir is used as it stands.
TEST_F(BuildCommandRunTest, BuildFolderIsResolvedAgainstTheProject) {
    fs::path elsewhere = tool_.root() / "elsewhere";
    fs::create_directories(elsewhere);
    ToolRun r = tool_.run("build --dir '" + project_.string() +
                              "' --group g --artifact a --version 1 --builddir out "
                              "--deployInLocalRepository false",
                          elsewhere);
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(fs::exists(project_ / "out" / "a-1.jar"));
    EXPECT_FALSE(fs::exists(elsewhere / "out"));

    fs::path absolute = tool_.root() / "abs";
    r = tool_.run("build --dir p --group g --artifact a --version 1 --builddir '" +
                  absolute.string() + "' --deployInLocalRepository false");
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(fs::exists(absolute / "a-1.jar"));
}

} // namespace
} // namespace kelpforge::core::command::impl
