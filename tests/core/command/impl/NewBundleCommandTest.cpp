/*
 * Runs the "new" command in a temporary folder and compares the project it writes, file by file,
 * with expected trees and log messages. Some tests go through the command line with run(), others
 * call the static skeleton() for the filled templates or build the command from settings to catch
 * its exceptions. Snapshots from tree(), a map of relative path to content, show both what was
 * written and that a refused run changed nothing. The fixture supplies the folder and these
 * helpers.
 */
#include "AuthoringFixture.hpp"

#include "core/command/impl/NewBundleCommand.hpp"
#include "core/util/Errors.hpp"

namespace kelpforge::core::command::impl {
namespace {

using NewBundleCommandTest = AuthoringFixture;

// Without --dir the project goes to a folder named after the artifact, below the working folder.
// The messages are compared as a list, so their order counts too: the kubernetes folder first,
// then the manifest, the sample, the pom and the closing line.
TEST_F(NewBundleCommandTest, writesTheSkeletonOfTheExampleProject) {
    fs::path work = folder_ / "work";
    fs::create_directories(work);
    auto run = this->run({"new", "--group", "com.example", "--artifact", "shop"}, work);
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_EQ(tree(fixture("new/shop")), tree(work / "shop"));
    fs::path project = work / "shop";
    EXPECT_EQ((std::vector<std::string>{
                  "Created " + (project / "kelpforge/kubernetes").string(),
                  "Created " + (project / "kelpforge/manifest.json").string(),
                  "Created " +
                      (project / "kelpforge/kubernetes/com.example_shop_my-alveolus.configmap.yaml")
                          .string(),
                  "Created " + (project / "pom.xml").string(),
                  "Creation completed, you can go in " + project.string() +
                      " and build it with 'kelpforge build'"}),
              logMessages(run.out));
}

TEST_F(NewBundleCommandTest, skipsTheSampleAndThePomAndWritesIntoDir) {
    fs::path work = folder_ / "work";
    fs::create_directories(work);
    // The relative dir is resolved against the working folder and normalized: nested/../target
    // becomes work/target, although no folder "nested" was made. The closing message must show the
    // normalized path as well.
    auto run = this->run({"new", "--group", "org.acme", "--artifact", "shop", "--dir",
                          "nested/../target", "--skipSamples", "true", "--skipPom", "true"},
                         work);
    ASSERT_EQ(0, run.status) << run.err;
    // With --dir given, the artifact no longer names a folder.
    EXPECT_FALSE(fs::exists(work / "shop"));
    // Without the sample the kubernetes folder would be empty, so a .keepit file holds its place.
    // The exact map also proves that no pom.xml was written.
    EXPECT_EQ((std::map<std::string, std::string>{
                  {"kelpforge/manifest.json", read(fixture("new/skip-samples-manifest.json"))},
                  {"kelpforge/kubernetes/.keepit",
                   "can safely be deleted as soon as you add a file in this folder"}}),
              tree(work / "target"));
    auto messages = logMessages(run.out);
    // Three messages come before the closing one.
    ASSERT_EQ(4u, messages.size()) << run.out;
    EXPECT_EQ("Creation completed, you can go in " + (work / "target").string() +
                  " and build it with 'kelpforge build'",
              messages.back());
}

TEST_F(NewBundleCommandTest, fillsTheMarkersOfEveryTemplate) {
    // Called directly, skeleton() takes a group with '/', which the command itself refuses. That
    // shows how each template treats the character: the file name and the manifest keep it, the
    // pom turns it into '.', and the object name into '-'.
    auto files = NewBundleCommand::skeleton("org/acme.web", "shop", "2.1", true);
    EXPECT_EQ("org/acme.web_shop_my-alveolus.configmap.yaml", files.sampleFileName);
    // The object name is a DNS label and the data value a string: what a cluster accepts.
    EXPECT_NE(std::string::npos,
              files.sampleConfigMap.find("  name: org-acme-web-shop-my-alveolus-configmap\n"));
    // The quotes matter: a bare true is a boolean in YAML, while the data of a ConfigMap must be
    // strings.
    EXPECT_NE(std::string::npos, files.sampleConfigMap.find("  KELPFORGE_SKAFFOLDING: \"true\"\n"));
    auto longer = NewBundleCommand::skeleton("Com.Example.Platform.Observability",
                                             "Tracing_Collector_Aggregator", "1", true);
    // A DNS label has at most 63 characters. The lowercased name is cut after 54, here at the "a"
    // of "aggregator", and '-' with 8 hex digits fills it up to 63. The digits are pinned, so a
    // change to the hash or to its input shows up here as a new object name.
    EXPECT_NE(std::string::npos,
              longer.sampleConfigMap.find(
                  "  name: com-example-platform-observability-tracing-collector-a-e55d841b\n"))
        << longer.sampleConfigMap;
    EXPECT_NE(std::string::npos, files.pom.find("  <groupId>org.acme.web</groupId>\n"));
    EXPECT_NE(std::string::npos, files.pom.find("  <version>2.1</version>\n"));
    EXPECT_NE(std::string::npos,
              files.manifest.find("\"name\": \"org/acme.web:shop_my-alveolus:2.1\","));
    // Values that would break the manifest or the pom are escaped, not pasted.
    auto odd = NewBundleCommand::skeleton("a", "%VERSION%", "1\"<&>", true);
    // The artifact looks like a template marker. If the markers were replaced one after the other
    // over the whole text, this one would turn into the version.
    EXPECT_NE(std::string::npos, odd.pom.find("<artifactId>%VERSION%</artifactId>"))
        << "a value is not filled in again";
    EXPECT_NE(std::string::npos,
              odd.manifest.find("\"name\": \"a:%VERSION%_my-alveolus:1\\\"<&>\""));
    // The quote is escaped in the JSON manifest but stays as it is in the pom, where element text
    // may hold it; there '<', '&' and '>' are replaced instead.
    EXPECT_NE(std::string::npos, odd.pom.find("<version>1\"&lt;&amp;&gt;</version>"));
}

TEST_F(NewBundleCommandTest, usesAnEmptyFolderAndRefusesOneWithAFileUnlessForced) {
    fs::path empty = folder_ / "empty";
    fs::create_directories(empty);
    // A folder that exists but is empty needs no --force.
    EXPECT_EQ(
        0,
        run({"new", "--group", "g", "--artifact", "a", "--dir", empty.string()}, folder_).status);
    EXPECT_TRUE(fs::exists(empty / "pom.xml"));

    fs::path used = folder_ / "used";
    write(used / "notes.txt", "mine");
    auto refused = run({"new", "--group", "g", "--artifact", "a", "--dir", used.string()}, folder_);
    EXPECT_EQ(1, refused.status);
    EXPECT_NE(std::string::npos, refused.err.find("Folder already exists: " + used.string()))
        << refused.err;
    // The check for a used folder has to come before the first write, or part of a skeleton would
    // now lie next to notes.txt.
    EXPECT_EQ((std::map<std::string, std::string>{{"notes.txt", "mine"}}), tree(used));

    // Forced: the skeleton files are replaced whole, the others stay.
    write(used / "pom.xml", std::string(5000, 'x'));
    // Lies in a folder the skeleton writes to as well, so forcing must not empty that folder.
    write(used / "kelpforge/kubernetes/other.yaml", "kind: Other\n");
    auto forced = run({"new", "--group", "com.example", "--artifact", "shop", "--dir",
                       used.string(), "--force", "true"},
                      folder_);
    ASSERT_EQ(0, forced.status) << forced.err;
    // The expected tree is the plain example project plus the two foreign files. The pom.xml full
    // of 'x' is not among them, so its old content must be gone to the last byte.
    auto expected = tree(fixture("new/shop"));
    expected["notes.txt"] = "mine";
    expected["kelpforge/kubernetes/other.yaml"] = "kind: Other\n";
    EXPECT_EQ(expected, tree(used));
}

struct NewErrorCase {
    std::string name;
    // A value may start with "<folder>/", which stands for the temporary folder, unknown when the
    // table is built.
    std::map<std::string, std::string> settings;
    std::string message;
    bool invalidArgument; // else invalid state
};

// AuthoringFixture is already a test fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second test base.
class NewBundleCommandErrorTest : public AuthoringFixture,
                                  public ::testing::WithParamInterface<NewErrorCase> {};

TEST_P(NewBundleCommandErrorTest, failsBeforeWritingAnything) {
    const auto& c = GetParam();
    // A copy, because the table row is const and the placeholders are replaced below.
    std::map<std::string, std::string> settings = c.settings;
    fs::path plainFile = write(folder_ / "file", "plain");
    for (auto& [key, value] : settings) {
        if (value.starts_with("<folder>")) {
            // Skips 9 characters, the 8 of "<folder>" and the slash. With the slash kept, "/file"
            // would be an absolute path and operator/ would throw folder_ away.
            value = (folder_ / value.substr(9)).string();
        }
    }
    // Cases without a dir get one inside the temporary folder, so a wrongly accepted case would
    // write there and not into the working folder of the test run.
    if (!settings.count("kelpforge.new.dir")) {
        settings["kelpforge.new.dir"] = (folder_ / "project").string();
    }
    std::string message = c.message;
    if (message.starts_with("<file>")) {
        message = plainFile.string() + message.substr(6);
    }
    // Taken after the plain file is written, since that file belongs to the state that must not
    // change.
    auto before = tree(folder_);
    auto command = this->command<NewBundleCommand>(settings);
    try {
        command->execute();
        FAIL() << "no error";
    } catch (const util::InvalidArgumentError& e) {
        EXPECT_TRUE(c.invalidArgument);
        EXPECT_EQ(message, e.what());
    } catch (const util::InvalidStateError& e) {
        EXPECT_FALSE(c.invalidArgument);
        EXPECT_EQ(message, e.what());
        // A state error wraps the failure below it, which must stay reachable for the caller.
        EXPECT_NE(nullptr, e.cause());
    }
    EXPECT_EQ(before, tree(folder_));
    EXPECT_EQ(read(plainFile), "plain");
}

// The line feed in groupWithLineFeed must appear as the text \x0a, which keeps the message on one
// line. The last row sets force, so the refusal of a used folder is not what ends it: the file
// system's own error does, and the result is a state error.
INSTANTIATE_TEST_SUITE_P(
    Table, NewBundleCommandErrorTest,
    ::testing::Values(
        NewErrorCase{"noGroup",
                     {{"kelpforge.new.artifact", "shop"}},
                     "Ensure to set group and artifact for command new",
                     true},
        NewErrorCase{"noArtifact",
                     {{"kelpforge.new.group", "g"}},
                     "Ensure to set group and artifact for command new",
                     true},
        NewErrorCase{"groupWithSlashAndDots",
                     {{"kelpforge.new.group", "../../etc"}, {"kelpforge.new.artifact", "a"}},
                     "Invalid group '../../etc': it must not hold '/', '\\', '..' or control "
                     "characters",
                     true},
        NewErrorCase{"artifactWithSlash",
                     {{"kelpforge.new.group", "g"}, {"kelpforge.new.artifact", "x/y"}},
                     "Invalid artifact 'x/y': it must not hold '/', '\\', '..' or control "
                     "characters",
                     true},
        NewErrorCase{"artifactWithBackslash",
                     {{"kelpforge.new.group", "g"}, {"kelpforge.new.artifact", "x\\y"}},
                     "Invalid artifact 'x\\y': it must not hold '/', '\\', '..' or control "
                     "characters",
                     true},
        NewErrorCase{"artifactWithParentReference",
                     {{"kelpforge.new.group", "g"}, {"kelpforge.new.artifact", ".."}},
                     "Invalid artifact '..': it must not hold '/', '\\', '..' or control "
                     "characters",
                     true},
        NewErrorCase{"groupWithLineFeed",
                     {{"kelpforge.new.group", "g\nx"}, {"kelpforge.new.artifact", "a"}},
                     "Invalid group 'g\\x0ax': it must not hold '/', '\\', '..' or control "
                     "characters",
                     true},
        NewErrorCase{"dirIsAPlainFile",
                     {{"kelpforge.new.group", "g"},
                      {"kelpforge.new.artifact", "a"},
                      {"kelpforge.new.dir", "<folder>/file"},
                      {"kelpforge.new.force", "true"}},
                     "<file>: Not a directory",
                     false}),
    [](const auto& info) { return info.param.name; });

TEST_F(NewBundleCommandTest, proposesTheBooleansOnly) {
    // No settings at all: completion has to work before a group or an artifact is given.
    auto command = this->command<NewBundleCommand>({});
    for (const char* name : {"force", "skipSamples", "skipPom"}) {
        EXPECT_EQ((std::vector<std::string>{"false", "true"}), command->complete({}, name));
    }
    // Free text has nothing to propose, so the list is empty and no error is raised.
    EXPECT_TRUE(command->complete({}, "group").empty());
    EXPECT_TRUE(command->complete({}, "version").empty());
}

} // namespace
} // namespace kelpforge::core::command::impl
