/*
 * Tests the conversion of YAML files into JSON files, as a command line run over a folder tree and
 * by calling the command object directly. Each test fills an input folder or file, converts it,
 * and compares the output tree, log messages or error with what is expected.
 */
#include "AuthoringFixture.hpp"

#include "core/command/impl/Yaml2JsonCommand.hpp"
#include "core/util/Errors.hpp"

namespace kelpforge::core::command::impl {
namespace {

using Yaml2JsonCommandTest = AuthoringFixture;

// Just the lower-case `.yaml` files are converted; `.yml`, `.YAML` and `.md` are passed over. A
// file with two documents becomes an array, and the quoted 'yes' stays a string while 1 is a
// number.
TEST_F(Yaml2JsonCommandTest, convertsTheYamlFilesOfATreeIntoAMirroredTree) {
    fs::path input = folder_ / "in";
    write(input / "a.yaml", "apiVersion: v1\nkind: ConfigMap\ndata:\n  n: 1\n  t: 'yes'\n");
    write(input / "sub/b.yaml", "kind: A\n---\nkind: B\n");
    write(input / "sub/c.yml", "kind: C\n");
    write(input / "README.md", "# notes\n");
    write(input / "UPPER.YAML", "kind: D\n");
    auto run = this->run({"yaml2json", "--input", "in", "--output", "out"}, folder_);
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_EQ((std::map<std::string, std::string>{
                  {"a.json", R"({"apiVersion":"v1","kind":"ConfigMap","data":{"n":1,"t":"yes"}})"},
                  {"sub/b.json", R"([{"kind":"A"},{"kind":"B"}])"}}),
              tree(folder_ / "out"));
    EXPECT_EQ((std::vector<std::string>{"Converting 'a.yaml'", "Converting 'b.yaml'",
                                        "Found 2 files to convert"}),
              logMessages(run.out));
}

// White space around the text is YAML: it used to be trimmed away, which turned an indented
// sequence into one string and dropped the kept line ends of a last block scalar.
TEST_F(Yaml2JsonCommandTest, readsEachFileAsWritten) {
    // With `|+` both line ends after "text" are kept. With plain `|` the line of three spaces
    // keeps the one beyond the indent of two, and the trailing line ends shrink to one, giving
    // "a\n \n". A blank file is the null document.
    fs::path input = folder_ / "in";
    write(input / "indented.yaml", " - a\n - b\n");
    write(input / "keep.yaml", "keep: |+\n  text\n\n");
    write(input / "spaces.yaml", "k: |\n  a\n   \n\n");
    write(input / "blank.yaml", "  \n\t\n");
    auto run = this->run({"yaml2json", "--input", "in", "--output", "out"}, folder_);
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_EQ((std::map<std::string, std::string>{{"blank.json", "null"},
                                                  {"indented.json", R"(["a","b"])"},
                                                  {"keep.json", R"({"keep":"text\n\n"})"},
                                                  {"spaces.json", R"({"k":"a\n \n"})"}}),
              tree(folder_ / "out"));
}

// The file before the broken one is valid, yet not even the output folder appears: parsing has to
// finish for the whole input before anything is written.
TEST_F(Yaml2JsonCommandTest, writesNothingWhenOneFileIsNotYaml) {
    fs::path input = folder_ / "in";
    write(input / "a.yaml", "kind: A\n");
    write(input / "b.yaml", "kind: [unclosed\n");
    write(input / "c.yaml", "kind: C\n");
    auto run = this->run({"yaml2json", "--input", "in", "--output", "out"}, folder_);
    EXPECT_EQ(1, run.status);
    EXPECT_FALSE(fs::exists(folder_ / "out"));
    EXPECT_NE(std::string::npos, run.err.find("Can't parse '" + (input / "b.yaml").string() + "'"))
        << run.err;
}

TEST_F(Yaml2JsonCommandTest, convertsASingleFileAndDoesNothingWithTheDefaults) {
    write(folder_ / "one.yaml", "a: b\n");
    auto command = this->command<Yaml2JsonCommand>(
        {{"kelpforge.yaml2json.input", (folder_ / "one.yaml").string()},
         {"kelpforge.yaml2json.output", (folder_ / "out").string()}});
    // A single input file lands directly in the output folder, with its extension changed.
    EXPECT_EQ((std::vector<fs::path>{folder_ / "out" / "one.json"}), command->convert());
    EXPECT_EQ(R"({"a":"b"})", read(folder_ / "out" / "one.json"));

    // Without any settings the conversion finds no files and succeeds. Completion offers values
    // for the boolean option, none for the path.
    auto defaults = this->command<Yaml2JsonCommand>({});
    EXPECT_TRUE(defaults->convert().empty());
    EXPECT_EQ("Found 0 files to convert", messages(Yaml2JsonCommand::kClassName).back());
    EXPECT_EQ((std::vector<std::string>{"false", "true"}),
              defaults->complete({}, "logDescriptorOnParsingError"));
    EXPECT_TRUE(defaults->complete({}, "input").empty());
}

// A missing input raises an error, unlike the defaults above, and creates no output folder.
TEST_F(Yaml2JsonCommandTest, failsOnAMissingInputWithTheReason) {
    auto command = this->command<Yaml2JsonCommand>(
        {{"kelpforge.yaml2json.input", (folder_ / "no").string()},
         {"kelpforge.yaml2json.output", (folder_ / "out").string()}});
    EXPECT_THROW(command->convert(), util::InvalidStateError);
    EXPECT_FALSE(fs::exists(folder_ / "out"));
}

} // namespace
} // namespace kelpforge::core::command::impl
