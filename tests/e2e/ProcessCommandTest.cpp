/*
 * Runs the process command, and the hidden run command, on bundles in a private home and checks
 * how the rendered objects come out: on standard output, in the log, in one file per descriptor,
 * or joined in a single file. SetUp writes the bundle "app", whose two descriptors hold three
 * objects, and several tests write further manifests whose descriptors point back to it by
 * location. Most expectations are exact text, so member order, indentation and separators are part
 * of what is checked. The failing runs are also checked for what they must leave behind or keep
 * out of their messages.
 */
#include "core/io/ZipWriter.hpp"
#include "support/ProgramRunner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace kelpforge::e2e {
namespace {

namespace fs = std::filesystem;
using support::ProgramRun;

// A bundle folder "app" in the home folder: a ConfigMap, a text of two objects (a Secret and a
// Service) under a sub-folder, and a dependency whose own "cm.yaml" comes from a second bundle.
class ProcessProgramTest : public testing::Test {
protected:
    void SetUp() override {
        runner_.write("app/kelpforge/kubernetes/cm.yaml", "apiVersion: v1\n"
                                                          "kind: ConfigMap\n"
                                                          "metadata:\n"
                                                          "  name: cm\n"
                                                          "data:\n"
                                                          "  a: \"1\"\n");
        // Two documents in one file, so one descriptor yields two objects. The value hunter2 is
        // the marker that later tests search for to see where a Secret's value may appear.
        runner_.write("app/kelpforge/kubernetes/sub/multi.yaml", "apiVersion: v1\n"
                                                                 "kind: Secret\n"
                                                                 "metadata:\n"
                                                                 "  name: s\n"
                                                                 "stringData:\n"
                                                                 "  pw: hunter2\n"
                                                                 "---\n"
                                                                 "apiVersion: v1\n"
                                                                 "kind: Service\n"
                                                                 "metadata:\n"
                                                                 "  name: svc\n");
        // The descriptor names include the extension and the sub-folder, and the same names become
        // the file paths below the output folder.
        runner_.write("app/kelpforge/manifest.json",
                      R"({"alveoli":[{"name":"demo","version":"1.0.0",)"
                      R"("descriptors":[{"name":"cm.yaml"},{"name":"sub/multi.yaml"}]}]})");
    }

    // Timestamps are switched off because they would differ from run to run and break the exact
    // comparisons. Labels stay on unless a test turns them off through its options.
    ProgramRun process(const std::string& options) {
        return runner_.run("process --manifest app/kelpforge/manifest.json --injectTimestamp "
                           "false " +
                           options);
    }

    // The lines of standard output that are objects, not log lines.
    static std::vector<std::string> objectLines(const std::string& out) {
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("{")) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    std::string read(const std::string& name) const {
        return support::TemporaryFolder::read(runner_.home() / name);
    }

    support::ProgramRunner runner_{testing::UnitTest::GetInstance()->current_test_info()->name()};
};

// The labels added to each object's metadata, without a leading comma or the closing braces of
// metadata and object; the expected texts supply those.
constexpr const char* kLabels =
    R"("labels":{"kelpforge.root.alveolus.name":"demo","kelpforge.root.alveolus.version":"1.0.0"})";

// Prints the three objects as compact JSON with their labels, the two from sub/multi.yaml as
// separate lines.
TEST_F(ProcessProgramTest, StdoutPrintsOneCompactLinePerObjectInTextOrder) {
    // concat plays no part on standard output: no file appears.
    ProgramRun run = process("--output stdout --concat true");
    ASSERT_EQ(run.status, 0) << run.err;
    // With labels added, the top-level members come out in alphabetical order, "data" before
    // "kind", while inside metadata the labels follow the name. The Secret's value is printed in
    // clear here, as it is needed by whatever reads the pipe.
    std::vector<std::string> expected{
        std::string(
            R"({"apiVersion":"v1","data":{"a":"1"},"kind":"ConfigMap","metadata":{"name":"cm",)") +
            kLabels + "}}",
        std::string(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s",)") + kLabels +
            R"(},"stringData":{"pw":"hunter2"}})",
        std::string(R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"svc",)") + kLabels +
            "}}"};
    EXPECT_EQ(objectLines(run.out), expected);
    // Standard output is only the data a pipe reads; the run's own lines go to standard error.
    std::string joined;
    for (const auto& line : expected) {
        joined += line + "\n";
    }
    // The comparison above ignores other lines, so the whole stream is compared as well: a single
    // log line on standard output would break this one.
    EXPECT_EQ(run.out, joined);
    EXPECT_NE(run.err.find("Processing 'demo'"), std::string::npos) << run.err;
    // "stdout" is a keyword for --output and must not be taken as a file name.
    EXPECT_FALSE(fs::exists(runner_.home() / "stdout"));
}

// Neither command reaches the cluster: a kubeconfig of the user's that cannot be used (here
// not even YAML) is not read, so it can neither fail them nor slow them down.
TEST_F(ProcessProgramTest, CommandsWithoutClusterLeaveTheUserKubeconfigAlone) {
    // The bracket is left open, so a command that parses this file cannot succeed.
    runner_.write(".kube/config", "apiVersion: v1\nclusters: [oops\n");
    ProgramRun processed = process("--output stdout");
    EXPECT_EQ(processed.status, 0) << processed.err;
    EXPECT_EQ(objectLines(processed.out).size(), 3u);
    ProgramRun linted = runner_.run("lint --manifest app/kelpforge/manifest.json --failLevel OFF");
    EXPECT_EQ(linted.status, 0) << linted.err;
    // Status 0 alone would also fit a file that was read and its error merely logged, so the
    // messages must not mention the path either.
    for (const auto* run : {&processed, &linted}) {
        EXPECT_EQ(run->err.find(".kube/config"), std::string::npos) << run->err;
    }
    // A command that does need the cluster still stops on it.
    ProgramRun listed = runner_.run("http --path /api");
    // The counterpart: this command fails on the very same file, which proves that it lies where
    // the program looks for it. Otherwise the checks above could pass simply because it was never
    // found.
    EXPECT_EQ(listed.status, 1);
    EXPECT_NE(listed.err.find("Can't read '" + (runner_.home() / ".kube/config").string() + "'"),
              std::string::npos)
        << listed.err;
}

// Without --output the objects are written to the log, each under its descriptor's name. Only here
// does process replace the Secret's value with ***, as a log is kept and read by others than the
// target.
TEST_F(ProcessProgramTest, LogShowsPrettyObjectsWithoutSecretValues) {
    ProgramRun run = process("--injectKelpForgeMetadata false");
    ASSERT_EQ(run.status, 0) << run.err;
    // Without labels each object keeps its members in text order.
    EXPECT_NE(run.out.find("] cm.yaml:\n{\n  \"apiVersion\":\"v1\",\n  \"kind\":\"ConfigMap\",\n"
                           "  \"metadata\":{\n    \"name\":\"cm\"\n  },\n  \"data\":{\n"
                           "    \"a\":\"1\"\n  }\n}\n"),
              std::string::npos)
        << run.out;
    // The second object of the file is logged under the same descriptor name, with a heading of
    // its own.
    EXPECT_NE(
        run.out.find("] sub/multi.yaml:\n{\n  \"apiVersion\":\"v1\",\n  \"kind\":\"Service\""),
        std::string::npos);
    EXPECT_NE(run.out.find("\"pw\":\"***\""), std::string::npos);
    // Both streams are searched, since masking the printed object would not help if another
    // message repeated the value.
    EXPECT_EQ(run.out.find("hunter2"), std::string::npos);
    EXPECT_EQ(run.err.find("hunter2"), std::string::npos);
}

TEST_F(ProcessProgramTest, FileModeWritesPrettyJsonPerDescriptorAndJoinsObjectsOfOneName) {
    ProgramRun run = process("--output out/rendered --injectKelpForgeMetadata false");
    ASSERT_EQ(run.status, 0) << run.err;
    // The layout is fixed to the byte: two spaces per level, no space after a colon, and no
    // newline after the last brace.
    EXPECT_EQ(read("out/rendered/cm.yaml"), "{\n"
                                            "  \"apiVersion\":\"v1\",\n"
                                            "  \"kind\":\"ConfigMap\",\n"
                                            "  \"metadata\":{\n"
                                            "    \"name\":\"cm\"\n"
                                            "  },\n"
                                            "  \"data\":{\n"
                                            "    \"a\":\"1\"\n"
                                            "  }\n"
                                            "}");
    // The two objects of one descriptor share its file, joined by "\n---\n", and the sub-folder is
    // created along the way. The value is kept in clear, because the file has to be usable as a
    // descriptor.
    EXPECT_EQ(read("out/rendered/sub/multi.yaml"), "{\n"
                                                   "  \"apiVersion\":\"v1\",\n"
                                                   "  \"kind\":\"Secret\",\n"
                                                   "  \"metadata\":{\n"
                                                   "    \"name\":\"s\"\n"
                                                   "  },\n"
                                                   "  \"stringData\":{\n"
                                                   "    \"pw\":\"hunter2\"\n"
                                                   "  }\n"
                                                   "}\n---\n{\n"
                                                   "  \"apiVersion\":\"v1\",\n"
                                                   "  \"kind\":\"Service\",\n"
                                                   "  \"metadata\":{\n"
                                                   "    \"name\":\"svc\"\n"
                                                   "  }\n"
                                                   "}");
    EXPECT_NE(run.out.find("Dumping 'out/rendered/cm.yaml'"), std::string::npos);
}

TEST_F(ProcessProgramTest, DescriptorsOfOneNameInTwoAlveoliShareTheirFile) {
    // This bundle declares no alveoli of its own; it serves only as the location from which "dep"
    // takes its cm.yaml.
    runner_.write("other/kelpforge/manifest.json", R"({"alveoli":[]})");
    runner_.write("other/kelpforge/kubernetes/cm.yaml",
                  "{\"kind\":\"ConfigMap\",\"metadata\":{\"name\":\"from-dependency\"}}");
    // The dependency is walked first, so its object comes first.
    runner_.write("two/kelpforge/manifest.json",
                  R"({"alveoli":[{"name":"root","descriptors":[{"name":"cm.yaml","location":")" +
                      (runner_.home() / "app").string() +
                      R"("}],"dependencies":[{"name":"dep"}]},{"name":"dep","descriptors":[)"
                      R"({"name":"cm.yaml","location":")" +
                      (runner_.home() / "other").string() + R"("}]}]})");
    // The manifest holds two alveoli, so --alveolus picks root, and dep is reached as its
    // dependency.
    ProgramRun run = runner_.run("process --manifest two/kelpforge/manifest.json --alveolus root "
                                 "--injectTimestamp false --injectKelpForgeMetadata false "
                                 "--output out");
    ASSERT_EQ(run.status, 0) << run.err;
    // Both alveoli name their descriptor cm.yaml, so both objects land in this file. Had the
    // second write replaced the first, the opening check would fail, as it expects the
    // dependency's object and then a separator.
    std::string file = read("out/cm.yaml");
    EXPECT_TRUE(file.starts_with("{\n  \"kind\":\"ConfigMap\",\n  \"metadata\":{\n    \"name\":"
                                 "\"from-dependency\"\n  }\n}\n---\n{\n  \"apiVersion\":\"v1\","))
        << file;
    EXPECT_TRUE(file.ends_with("\"a\":\"1\"\n  }\n}")) << file;
}

TEST_F(ProcessProgramTest, ConcatWritesOneStreamWithSeparatorsOnlyBetweenDocuments) {
    ProgramRun run = process("--output out/all.yaml --concat true --injectKelpForgeMetadata false");
    ASSERT_EQ(run.status, 0) << run.err;
    std::string file = read("out/all.yaml");
    EXPECT_TRUE(file.starts_with("{\n  \"apiVersion\":\"v1\",\n  \"kind\":\"ConfigMap\",")) << file;
    EXPECT_TRUE(file.ends_with("\"name\":\"svc\"\n  }\n}")) << file;
    // Three objects need two separators. Together with the checks on the start and end of the
    // file, this rules out one before the first or after the last object.
    size_t separators = 0;
    for (size_t at = file.find("\n---\n"); at != std::string::npos;
         at = file.find("\n---\n", at + 1)) {
        ++separators;
    }
    EXPECT_EQ(separators, 2U);
    // The separator also stands between objects of different descriptors: here cm.yaml ends and
    // sub/multi.yaml begins.
    EXPECT_NE(file.find("}\n---\n{\n  \"apiVersion\":\"v1\",\n  \"kind\":\"Secret\""),
              std::string::npos);
    // With --concat the output path is the file itself, so no file per descriptor appears next to
    // it.
    EXPECT_FALSE(fs::exists(runner_.home() / "out" / "cm.yaml"));
}

TEST_F(ProcessProgramTest, ConcatWritesNothingWhenTheVisitFails) {
    // The first descriptor exists and the second does not, so the visit fails after one object has
    // already been rendered.
    runner_.write("broken/kelpforge/manifest.json",
                  R"({"alveoli":[{"name":"broken","descriptors":[{"name":"cm.yaml","location":")" +
                      (runner_.home() / "app").string() +
                      R"("},{"name":"missing.yaml","location":")" +
                      (runner_.home() / "app").string() + R"("}]}]})");
    ProgramRun run = runner_.run(
        "process --manifest broken/kelpforge/manifest.json --output out/all.yaml --concat true");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("No descriptor 'kelpforge/kubernetes/missing.yaml' found"),
              std::string::npos)
        << run.err;
    // Not even the folder is there, so nothing was written while the visit was still going on.
    EXPECT_FALSE(fs::exists(runner_.home() / "out"));
}

// A bundle may name its descriptors as it likes; the names must not place files anywhere.
TEST_F(ProcessProgramTest, NamesLeavingTheOutputFolderAreRefused) {
    // A descriptor name and the place it would reach if it were simply joined to the folder out.
    struct Case {
        std::string name;
        fs::path outside;
    };
    // From out, "../escape.yaml" climbs to the home folder, and "a/../../escape.yaml" gets there
    // by first entering a and then going up twice. An absolute name replaces the folder altogether
    // when paths are joined.
    const std::vector<Case> cases{
        {"../escape.yaml", runner_.home() / "escape.yaml"},
        {"a/../../escape.yaml", runner_.home() / "escape.yaml"},
        {(runner_.home() / "absolute.yaml").string(), runner_.home() / "absolute.yaml"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A zip can hold entry names containing ".." as they are, whereas writing such a bundle as
        // a folder would itself place files outside it.
        fs::path bundle = runner_.home() / "hostile.zip";
        {
            core::io::ZipWriter zip(bundle);
            zip.addBytes("kelpforge/manifest.json",
                         R"({"alveoli":[{"name":"hostile","descriptors":[{"name":")" + c.name +
                             R"("}]}]})");
            zip.addBytes("kelpforge/kubernetes/" + c.name,
                         "{\"kind\":\"ConfigMap\",\"metadata\":{\"name\":\"x\"}}");
            // The archive is closed, and the writer gone at the end of this block, before the
            // program opens the file.
            zip.close();
        }
        ProgramRun run = runner_.run("process --from hostile.zip --alveolus hostile --output out");
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("InvalidArgumentError: Descriptor '" + c.name +
                               "' does not name a file inside the output folder 'out'"),
                  std::string::npos)
            << run.err;
        // The message alone is not enough: the file must not have been written before the refusal.
        EXPECT_FALSE(fs::exists(c.outside));
        // Removed so that the next case starts with a new archive under the same name.
        fs::remove(bundle);
    }
}

// Reuses the app bundle and the helpers of the process tests under a suite name of its own.
class RunProgramTest : public ProcessProgramTest {};

TEST_F(RunProgramTest, PrintsEveryObjectThenFailsOnKindsItCannotRun) {
    ProgramRun run = runner_.run("run --manifest app/kelpforge/manifest.json");
    EXPECT_EQ(run.status, 1);
    // Here no labels are added and members keep their text order, so "data" follows "metadata",
    // unlike in the labelled output of process.
    std::vector<std::string> expected{
        R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cm"},"data":{"a":"1"}})",
        R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s"},"stringData":{"pw":"hunter2"}})",
        R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"svc"}})"};
    // The run prints all objects before it fails, so the output is complete in spite of status 1.
    // The Secret is in clear here but masked in the error message below.
    EXPECT_EQ(objectLines(run.out), expected);
    // Standard output holds the objects alone.
    EXPECT_EQ(run.out, expected[0] + "\n" + expected[1] + "\n" + expected[2] + "\n");
    EXPECT_NE(run.err.find("Running 'demo'"), std::string::npos) << run.err;
    // The Secret's values stay out of the message.
    EXPECT_NE(run.err.find("InvalidStateError: Run command is only able to handle ConfigMap and "
                           "Deployment: {Secret=[{\"apiVersion\":\"v1\",\"kind\":\"Secret\","
                           "\"metadata\":{\"name\":\"s\"},\"stringData\":{\"pw\":\"***\"}}]}"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("hunter2"), std::string::npos);
}

TEST_F(RunProgramTest, KnownKindsOnlyFailWithNotYetImplemented) {
    // Uses just the ConfigMap of app, a kind the command accepts, so the run gets past the check
    // on kinds and ends at the next error.
    runner_.write("known/kelpforge/manifest.json",
                  R"({"alveoli":[{"name":"known","descriptors":[{"name":"cm.yaml","location":")" +
                      (runner_.home() / "app").string() + R"("}]}]})");
    ProgramRun run = runner_.run("run --manifest known/kelpforge/manifest.json");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(objectLines(run.out).size(), 1U);
    EXPECT_NE(run.err.find("UnsupportedOperationError: not yet implemented"), std::string::npos)
        << run.err;

    // The manifest is given inline as JSON, in single quotes so that the shell passes it on
    // unchanged. An alveolus without descriptors prints nothing and ends in the same error, so
    // that error does not depend on there being objects.
    run = runner_.run(R"(run --manifest '{"alveoli":[{"name":"empty"}]}')");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(objectLines(run.out).empty());
    EXPECT_NE(run.err.find("not yet implemented"), std::string::npos) << run.err;
}

TEST_F(RunProgramTest, IsHiddenFromHelp) {
    ProgramRun run = runner_.run("help");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.find("Tries to run the recipe"), std::string::npos);
    // Makes sure that the help text was really printed; an empty output would satisfy the check
    // above as well.
    EXPECT_NE(run.out.find("process"), std::string::npos);
}

} // namespace
} // namespace kelpforge::e2e
