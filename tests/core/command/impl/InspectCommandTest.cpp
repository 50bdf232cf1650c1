/*
 * Checks the report that inspect logs for a small manifest, and the static helpers that format its
 * parts. The fixture writes the manifest and its descriptors to a bundle folder and records the
 * command's log; run() then executes the command with the given options and returns the INFO
 * messages. The tests compare the full list, so order, empty lines and indentation all count.
 */
#include "core/command/impl/InspectCommand.hpp"

#include "core/command/impl/DiffCommandFixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelpforge::core::command::impl {
namespace {

using testing::VisitingCommandFixture;
using namespace std::chrono_literals;

// Each entry covers a branch of the report: a plain patch, a negated condition, an ANY group with
// a key that has no value, and a `regex:` descriptor name, which gets no line in the expected
// report. Placeholders are declared as b, a and reported sorted. The alveolus without descriptors
// gets no heading and shows up just as a dependency of root.
const std::string kManifest = R"({"alveoli":[
  {"name":"root","version":"1",
   "descriptors":[{"name":"cm.yaml"},{"name":"sec.yaml"}],
   "dependencies":[{"name":"dep"},{"name":"skipped"}],
   "patches":[
     {"descriptorName":"cm.yaml","patch":[{"op":"add","path":"/data/p","value":"q"}]},
     {"descriptorName":"cm.yaml","includeIf":{"conditions":[
        {"type":"ENV","key":"NO_SUCH_VARIABLE_X","value":"1","negate":true}]},
      "patch":[{"op":"add","path":"/data/r","value":"s"}]},
     {"descriptorName":"cm.yaml","includeIf":{"operator":"ANY","conditions":[
        {"type":"ENV","key":"K1","value":"v1"},{"type":"SYSTEM_PROPERTY","key":"K2"}]},
      "patch":[]},
     {"descriptorName":"regex:cm\\\\..*","patch":[{"op":"add","path":"/data/all","value":"x"}]}],
   "placeholders":{"b":"2","a":"1"}},
  {"name":"dep","version":"1","descriptors":[{"name":"dep.yaml"}]},
  {"name":"skipped","version":"1","descriptors":[]}]})";

class InspectCommandTest : public VisitingCommandFixture {
protected:
    void SetUp() override {
        // Recording has to start before the command runs, or messages() would have nothing to
        // return.
        record(InspectCommand::kClassName);
        manifest_ = bundle(kManifest,
                           {{"cm.yaml", "# a comment\napiVersion: v1\nkind: ConfigMap\nmetadata:\n"
                                        "  name: web\ndata:\n  k: v\n"},
                            {"sec.yaml", "apiVersion: v1\nkind: Secret\nmetadata:\n  name: s\n"
                                         "stringData:\n  password: hunter2\n"},
                            {"dep.yaml", "  # only comments\n\n"}});
    }

    // Options are given by short name: {"verbose", "true"} sets `kelpforge.inspect.verbose`. They
    // are written after the two defaults, so a test can replace the manifest or the alveolus.
    std::vector<std::string> run(const std::map<std::string, std::string>& options) {
        std::map<std::string, std::string> keys{{"kelpforge.inspect.manifest", manifest_.string()},
                                                {"kelpforge.inspect.alveolus", "root"}};
        for (const auto& [key, value] : options) {
            keys["kelpforge.inspect." + key] = value;
        }
        // Waits until the command has finished, at most 30 seconds, so that the report is complete
        // when the messages are read.
        command("inspect", keys)->execute().get(30s);
        return messages(logging::Level::INFO);
    }

    std::filesystem::path manifest_;
};

TEST_F(InspectCommandTest, ReportLines) {
    std::string from = ", from '" + (folder_.path() / "bundle").string() + "'";
    std::vector<std::string> placeholders{"    . Placeholder a: '1'", "    . Placeholder b: '2'"};
    // The dependency is reported before root. A missing condition value prints as 'null'. Several
    // conditions bring their own leading blank, hence the two blanks after "Patch" in the OR line.
    // An empty line follows the patches of cm.yaml; sec.yaml has none and goes straight to its
    // placeholders, which are repeated for each descriptor of root.
    EXPECT_EQ(run({}), (std::vector<std::string>{
                           "Inspection Report for alveolus=root", "", "* Alveolus 'dep'",
                           "  > Descriptor 'dep.yaml'" + from, "", "* Alveolus 'root'",
                           "  > Descriptor 'cm.yaml'" + from,
                           R"(    . Patch [{"op":"add","path":"/data/p","value":"q"}])",
                           "    . Patch (env. var. 'NO_SUCH_VARIABLE_X' has not value '1')"
                           R"([{"op":"add","path":"/data/r","value":"s"}])",
                           "    . Patch  (env. var. 'K1' has value 'v1' OR system prop. 'K2' has "
                           "value 'null')[]",
                           "", placeholders[0], placeholders[1], "  > Descriptor 'sec.yaml'" + from,
                           placeholders[0], placeholders[1], "  - Dependency 'dep'",
                           "  - Dependency 'skipped'", ""}));
}

TEST_F(InspectCommandTest, VerboseShowsThePreparedContentWithoutSecretValues) {
    // The `r/` prefix makes the filter a regular expression, which leaves out cm.yaml. YAML
    // content is shown as indented JSON with the password replaced by `***`; dep.yaml holds just
    // comments and shrinks to a line of four blanks.
    auto lines = run({{"verbose", "true"}, {"descriptor", "r/(dep|sec)\\.yaml"}});
    std::vector<std::string> expected{
        "Inspection Report for alveolus=root",
        "",
        "* Alveolus 'dep'",
        "  > Descriptor 'dep.yaml', from '" + (folder_.path() / "bundle").string() + "'",
        "    ",
        "",
        "* Alveolus 'root'",
        "  > Descriptor 'sec.yaml', from '" + (folder_.path() / "bundle").string() + "'",
        "    {",
        "      \"apiVersion\":\"v1\",",
        "      \"kind\":\"Secret\",",
        "      \"metadata\":{",
        "        \"name\":\"s\"",
        "      },",
        "      \"stringData\":{",
        "        \"password\":\"***\"",
        "      }",
        "    }",
        "    . Placeholder a: '1'",
        "    . Placeholder b: '2'",
        "  - Dependency 'dep'",
        "  - Dependency 'skipped'",
        ""};
    EXPECT_EQ(lines, expected);
}

TEST_F(InspectCommandTest, NothingAcceptedGivesTheTitleOnly) {
    // The headings of both alveoli disappear along with their descriptors, and that is no error.
    EXPECT_EQ(run({{"descriptor", "none.yaml"}}),
              (std::vector<std::string>{"Inspection Report for alveolus=root", ""}));
}

TEST(InspectCommandFormatTest, FromPartAndConditions) {
    EXPECT_EQ(InspectCommand::toFrom(std::nullopt), "");
    // "auto" counts as no location, just like an absent one.
    EXPECT_EQ(InspectCommand::toFrom("auto"), "");
    EXPECT_EQ(InspectCommand::toFrom("g:a:1"), ", from 'g:a:1'");
    descriptor::Manifest::Condition one;
    one.setType(descriptor::Manifest::ConditionType::SYSTEM_PROPERTY);
    one.setKey("k");
    one.setValue("v");
    descriptor::Manifest::Conditions all;
    // No operator is set, so the parts are joined with AND. Equal conditions are not merged.
    all.setConditions(std::vector{one, one});
    EXPECT_EQ(InspectCommand::conditions(all),
              " (system prop. 'k' has value 'v' AND system prop. 'k' has value 'v')");
    EXPECT_EQ(InspectCommand::conditions(descriptor::Manifest::Conditions{}), "");
}

TEST(InspectCommandFormatTest, ContentBlock) {
    EXPECT_EQ(InspectCommand::formatDescriptorContent(""), "    ");
    EXPECT_EQ(InspectCommand::formatDescriptorContent("# c\n  # d\r\n"), "    ");
    // Comment lines are dropped, and CRLF, a lone CR and LF each end a line. Blanks at the start
    // of the whole text and empty lines at its end go away, then four blanks are put before each
    // line: "a" loses its own two, while "c" keeps them and ends up with six.
    EXPECT_EQ(InspectCommand::formatDescriptorContent("  a: 1\r\n#x\rb:\n  c: 2\n\n\n"),
              "    a: 1\n    b:\n      c: 2");
}

} // namespace
} // namespace kelpforge::core::command::impl
