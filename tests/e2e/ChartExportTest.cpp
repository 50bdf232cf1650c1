// The helm and placeholder-extract commands run as a user runs them, on recipes in a folder.
#include "support/ProgramRunner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <sys/wait.h>

namespace kelpforge::e2e {
namespace {

namespace fs = std::filesystem;

// "mode" gets its value here and has no default in the descriptors. The tests below rely on this:
// the chart takes "prod", while placeholder-extract lists it without a default.
const char* const kManifest = R"({"alveoli": [{
  "name": "shop",
  "placeholders": {"mode": "prod"},
  "descriptors": [{"name": "web.yaml", "interpolate": true}, {"name": "db.json", "interpolate": true}]
}]})";

// Each data entry covers one way a placeholder can be written. The separator is ":-", so
// "{{replicas:-1}}" has the default 1, not -1. The names "my-app.port" and "a-b" hold a hyphen,
// which a Go template can't read as a field after a dot. The raw string keeps the backslash before
// "{{not.a.placeholder}}", which marks literal text. The default of "motd" spans two lines, and
// the four spaces before its second line are part of the value.
const char* const kWeb = R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: web
data:
  mode: "{{mode}}"
  port: "{{my-app.port:-8080}}"
  ab: "{{a-b:-x}}"
  replicas: "{{replicas:-1}}"
  quote: {{quote:-he said "hi"}}
  literal: "\{{not.a.placeholder}}"
  motd: |
    {{motd:-first line
    second "line"}}
)";

const char* const kDb = R"({"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "db"},)"
                        R"( "data": {"host": "{{db.host:-localhost}}"}})";

// The doubled backslash leaves a backslash and an n in the properties file, so the description
// itself spans two lines. "my-app" is no placeholder but the parent of "my-app.port", and its text
// ends up above the group in values.yaml. Five of the seven placeholders are left without a
// description on purpose: the test of missing descriptions lists them.
const char* const kDescriptions = "my-app=The application\n"
                                  "my-app.port=Port of the application\\nsecond line\n"
                                  "replicas=How many pods\n";

class ChartExportTest : public testing::Test {
protected:
    // Runs before each test, so a test may overwrite the manifest or a descriptor without touching
    // the others. All paths are relative to the runner's home, as are those given to read, exists
    // and the commands.
    void SetUp() override {
        runner_.write("rec/kelpforge/manifest.json", kManifest);
        runner_.write("rec/kelpforge/kubernetes/web.yaml", kWeb);
        runner_.write("rec/kelpforge/kubernetes/db.json", kDb);
        runner_.write("desc.properties", kDescriptions);
    }
    support::ProgramRun run(const std::string& arguments) { return runner_.run(arguments); }
    std::string read(const std::string& name) const {
        return support::TemporaryFolder::read(runner_.home() / name);
    }
    bool exists(const std::string& name) const { return fs::exists(runner_.home() / name); }
    // The arguments are chosen to need work: the version carries a -SNAPSHOT suffix that the chart
    // must not show, and the description holds double quotes, a colon and a hash, which YAML would
    // misread without quoting. The single quotes are for the shell.
    support::ProgramRun exportChart() {
        return run("helm --manifest rec/kelpforge/manifest.json --output out/chart "
                   "--chart.version 1.2.0-SNAPSHOT --chart.description 'Shop \"demo\": #1' "
                   "--placeholderDescriptions desc.properties");
    }

    // The fixture is built while its test runs, so current_test_info() isn't null here and the
    // runner is named after the test.
    support::ProgramRunner runner_{testing::UnitTest::GetInstance()->current_test_info()->name()};
};

// The helm the tests run: KELPFORGE_HELM, else what scripts/install-deps fetched, else PATH.
std::string findHelm() {
    // Order is precedence. A candidate that isn't an executable file is passed over, so a wrong
    // KELPFORGE_HELM falls through to the next place instead of failing the test.
    std::vector<std::string> candidates;
    if (const char* given = std::getenv("KELPFORGE_HELM")) {
        candidates.emplace_back(given);
    }
    if (const char* home = std::getenv("HOME")) {
        candidates.push_back(std::string(home) + "/.cache/kelpforge/helm/helm");
    }
    for (const auto& candidate : candidates) {
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    // The bare name is enough, since runHelm passes it to a shell that searches PATH again. An
    // empty result means that no helm was found, and callers must check for it before runHelm.
    if (std::system("command -v helm >/dev/null 2>&1") == 0) {
        return "helm";
    }
    return "";
}

// Runs helm offline with its own cache and configuration folders.
support::ProgramRun runHelm(const std::string& helm, const fs::path& work,
                            const std::string& arguments) {
    fs::path out = work / ".helm-out";
    fs::path err = work / ".helm-err";
    // The assignments stand before the helm command, so they hold for that command alone and this
    // process keeps its own HOME, which findHelm reads. The cd makes relative paths such as
    // out/chart resolve in the work folder. Paths are put in single quotes, so none may contain
    // one.
    std::string command = "cd '" + work.string() + "' && HOME='" + work.string() +
                          "' HELM_CACHE_HOME='" + (work / ".helm/cache").string() +
                          "' HELM_CONFIG_HOME='" + (work / ".helm/config").string() +
                          "' HELM_DATA_HOME='" + (work / ".helm/data").string() + "' '" + helm +
                          "' " + arguments + " >'" + out.string() + "' 2>'" + err.string() + "'";
    int raw = std::system(command.c_str());
    // A helm ended by a signal has no exit status and is reported as -1, which no check for 0
    // accepts. The two capture files lie directly in the work folder and not under out, so a walk
    // over out doesn't meet them.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, support::TemporaryFolder::read(out),
            support::TemporaryFolder::read(err)};
}

// Compares whole files, so a change of order, quoting or spacing in the export fails here even if
// Helm would read the result the same way. The status is asserted first because the reads below
// need a finished export.
TEST_F(ChartExportTest, HelmWritesTheChartFilesByteForByte) {
    auto r = exportChart();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Visiting 'shop'"), std::string::npos) << r.out;

    // The version loses its suffix: 1.2.0-SNAPSHOT becomes 1.2.0. The inner quotes of the
    // description come out escaped within a quoted string.
    EXPECT_EQ(read("out/chart/Chart.yaml"), "apiVersion: v2\n"
                                            "type: application\n"
                                            "name: shop\n"
                                            "description: \"Shop \\\"demo\\\": #1\"\n"
                                            "version: \"1.2.0\"\n"
                                            "appVersion: \"1.0.0\"\n");
    EXPECT_EQ(read("out/chart/.helmignore"),
              ".DS_Store\n.git/\n.gitignore\n.bzr/\n.bzrignore\n.hg/\n.hgignore\n.svn/\n*.swp\n"
              "*.bak\n*.tmp\n*.orig\n*~\n.project\n.idea/\n*.tmproj\n.vscode/\n");
    // "mode" is set by the alveolus's placeholder map: its value is the chart's.
    EXPECT_EQ(read("out/chart/values.yaml"), "a-b: \"x\"\n"
                                             "mode: \"prod\"\n"
                                             "motd: \"first line\\n    second \\\"line\\\"\"\n"
                                             "quote: \"he said \\\"hi\\\"\"\n"
                                             "# How many pods\n"
                                             "replicas: \"1\"\n"
                                             "db:\n"
                                             "  host: \"localhost\"\n"
                                             "\n"
                                             "# The application\n"
                                             "my-app:\n"
                                             "  # Port of the application\n"
                                             "  # second line\n"
                                             "  port: \"8080\"\n");
    std::vector<std::string> templates;
    for (const auto& entry : fs::directory_iterator(runner_.home() / "out/chart/templates")) {
        templates.push_back(entry.path().filename().string());
    }
    // A directory iterator gives entries in no fixed order, so the names are sorted before the
    // comparison. Each name joins the alveolus and the descriptor, and db.json turns into
    // shop.db.yaml.
    std::sort(templates.begin(), templates.end());
    EXPECT_EQ(templates, (std::vector<std::string>{"shop.db.yaml", "shop.web.yaml"}));
    // Plain names become ".Values.mode", while names with a hyphen need the index function, with
    // one argument for each part: "my-app" "port". The escaped placeholder becomes an action that
    // prints two opening braces, so Helm doesn't parse what follows. The two lines of motd shrink
    // to one, since the line end and the indentation now live in values.yaml.
    EXPECT_EQ(read("out/chart/templates/shop.web.yaml"),
              "apiVersion: v1\n"
              "kind: ConfigMap\n"
              "metadata:\n"
              "  name: web\n"
              "data:\n"
              "  mode: \"{{ .Values.mode }}\"\n"
              "  port: \"{{ index .Values \"my-app\" \"port\" }}\"\n"
              "  ab: \"{{ index .Values \"a-b\" }}\"\n"
              "  replicas: \"{{ .Values.replicas }}\"\n"
              "  quote: {{ .Values.quote }}\n"
              "  literal: \"{{ \"{{\" }}not.a.placeholder}}\"\n"
              "  motd: |\n"
              "    {{ .Values.motd }}"); // bundles drop a final line end when read
    // A JSON descriptor keeps its text, with only the placeholder replaced. JSON is also valid
    // YAML, so Helm can read it under its new extension.
    EXPECT_EQ(read("out/chart/templates/shop.db.yaml"),
              R"({"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "db"},)"
              R"( "data": {"host": "{{ .Values.db.host }}"}})");
}

// The byte comparison shows what is written, and this test shows that a real Helm accepts it and
// gives back the defaults of the descriptors.
TEST_F(ChartExportTest, ExportedChartPassesHelmLintAndTemplate) {
    std::string helm = findHelm();
    if (helm.empty()) {
        // Skipping leaves the test body at once and reports the test as skipped, so a machine
        // without Helm doesn't count it as passed.
        GTEST_SKIP() << "No helm binary: run scripts/install-deps, or set KELPFORGE_HELM";
    }
    auto r = exportChart();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto lint = runHelm(helm, runner_.home(), "lint out/chart");
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    auto rendered = runHelm(helm, runner_.home(), "template demo out/chart");
    ASSERT_EQ(rendered.status, 0) << rendered.out << rendered.err;
    // These are the entries that escaping could spoil: the quotes and line end in values.yaml must
    // be decoded again, and the literal braces must come out without the backslash. The second
    // motd line must still be indented by four spaces, or the block would end early.
    for (const char* expected :
         {"  port: \"8080\"\n", "  ab: \"x\"\n", "  quote: he said \"hi\"\n",
          "  literal: \"{{not.a.placeholder}}\"\n",
          "  motd: |\n    first line\n    second \"line\"", "\"host\": \"localhost\""}) {
        EXPECT_NE(rendered.out.find(expected), std::string::npos) << expected << rendered.out;
    }
}

// The objects of a multi-document YAML text, through the program's own converter.
std::vector<nlohmann::json> yamlObjects(support::ProgramRunner& runner, const std::string& text) {
    // Clears the folder of an earlier call, so a conversion that fails can't be hidden by an old
    // all.json.
    fs::remove_all(runner.home() / "y2j");
    runner.write("y2j/in/all.yaml", text);
    auto converted = runner.run("yaml2json --input y2j/in --output y2j/out");
    // An ASSERT macro returns without a value and can't be used in a function that returns one.
    // After a failed conversion the code goes on, and the read or the parse below deals with what
    // is there.
    EXPECT_EQ(converted.status, 0) << converted.err;
    auto json =
        nlohmann::json::parse(support::TemporaryFolder::read(runner.home() / "y2j/out/all.json"));
    std::vector<nlohmann::json> objects;
    // A result that isn't an array is wrapped into an array of one, so both shapes take the same
    // loop. The conditional gives a temporary copy, which the range-based for keeps alive until
    // the loop ends. Items that aren't objects, such as the null of an empty document, are
    // dropped, because objectKey needs an object.
    for (auto& item : json.is_array() ? json : nlohmann::json::array({json})) {
        if (item.is_object()) {
            objects.push_back(item);
        }
    }
    return objects;
}

// Gives keys such as "ConfigMap/hello-config". The object must have a "metadata" entry, since
// operator[] on a const value can't add a missing one. The namespace isn't part of the key, so two
// objects that differ only in it would replace each other in the maps below.
std::string objectKey(const nlohmann::json& object) {
    return object.value("kind", "") + "/" + object["metadata"].value("name", "");
}

// Takes one recipe down two paths, helm export plus helm template and the process command, and
// expects equal objects. They are compared as parsed JSON, keyed by kind and name, so the order of
// documents and fields and the YAML style don't matter.
TEST_F(ChartExportTest, ExampleChartRendersWhatProcessRenders) {
    std::string helm = findHelm();
    if (helm.empty()) {
        GTEST_SKIP() << "No helm binary: run scripts/install-deps, or set KELPFORGE_HELM";
    }
    // The recursive copy makes its target folder but not that folder's missing parent, so examples
    // must exist first. Working on a copy keeps the source tree out of the runs.
    fs::create_directories(runner_.home() / "examples");
    fs::copy(fs::path(KELPFORGE_SOURCE_DIR) / "examples/hello-stack",
             runner_.home() / "examples/hello-stack", fs::copy_options::recursive);
    const std::string manifest = " --manifest examples/hello-stack/kelpforge/manifest.json";
    auto exported = run("helm --output out/chart" + manifest);
    ASSERT_EQ(exported.status, 0) << exported.out << exported.err;
    auto lint = runHelm(helm, runner_.home(), "lint --strict out/chart");
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    auto rendered = runHelm(helm, runner_.home(), "template hello out/chart");
    ASSERT_EQ(rendered.status, 0) << rendered.out << rendered.err;

    // The timestamp and metadata injection is switched off so that process adds nothing the chart
    // lacks, which would break the equality below.
    auto processed = run("process --output stdout --injectTimestamp false "
                         "--injectKelpForgeMetadata false" +
                         manifest);
    ASSERT_EQ(processed.status, 0) << processed.err;
    std::map<std::string, nlohmann::json> expected;
    std::istringstream lines(processed.out);
    // Standard output must hold one JSON object on each line. A stray log line would make the
    // parse throw and fail the test.
    for (std::string line; std::getline(lines, line);) {
        auto object = nlohmann::json::parse(line);
        expected[objectKey(object)] = object;
    }
    std::map<std::string, nlohmann::json> charted;
    for (auto& object : yamlObjects(runner_, rendered.out)) {
        charted[objectKey(object)] = object;
    }
    ASSERT_EQ(charted.size(), 3u) << rendered.out;
    for (const auto& [key, object] : expected) {
        // The key is checked first because operator[] on the map would insert a null for a missing
        // one.
        ASSERT_TRUE(charted.count(key)) << key << "\n" << rendered.out;
        EXPECT_EQ(charted[key], object) << key;
    }
    // Two equal sides could both be wrong, so one value is also pinned to its literal text.
    EXPECT_EQ(charted["ConfigMap/hello-config"]["data"]["greeting"], "Hello from kelpforge");
}

// The first half exports a chart that can't exist, the second reuses the same output folder for
// one that can. The check that out/chart is absent after the failure therefore also shows that the
// second export starts from nothing.
TEST_F(ChartExportTest, ValuesHelmCannotHoldFailTheExportAndSecretsAreWrittenEmpty) {
    runner_.write("rec/kelpforge/manifest.json", R"({"alveoli": [{"name": "shop", "descriptors": [)"
                                                 R"({"name": "cm.yaml", "interpolate": true}]}]})");
    runner_.write("rec/kelpforge/kubernetes/cm.yaml",
                  "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c\ndata:\n"
                  "  a: \"{{image:-x}}\"\n  b: \"{{image.tag:-1}}\"\n");
    // In values.yaml "image" would have to be a string and, for "image.tag", also a map holding
    // "tag". A YAML key can't be both, so the export fails before it writes anything.
    auto clash = run("helm --manifest rec/kelpforge/manifest.json --output out/chart");
    EXPECT_EQ(clash.status, 1);
    EXPECT_NE(clash.err.find("The placeholders 'image' and 'image.tag' can't both be values of "
                             "a Helm chart"),
              std::string::npos)
        << clash.err;
    EXPECT_FALSE(exists("out/chart"));

    runner_.write("rec/kelpforge/kubernetes/cm.yaml",
                  "apiVersion: v1\nkind: Secret\nmetadata:\n  name: s\nstringData:\n"
                  "  password: \"{{db.password:-changeit}}\"\n");
    auto secret = run("helm --manifest rec/kelpforge/manifest.json --output out/chart");
    ASSERT_EQ(secret.status, 0) << secret.err;
    // The key stays in the file with an empty string and a note, so the template still finds it,
    // while the default from the descriptor is left out. Standard error names the key, which tells
    // the user what to supply.
    EXPECT_EQ(read("out/chart/values.yaml"),
              "db:\n  # must be supplied: the export holds no value for it\n  password: \"\"\n");
    EXPECT_NE(secret.err.find("The chart value 'db.password' is written empty"), std::string::npos)
        << secret.err;
    EXPECT_EQ(read("out/chart/values.yaml").find("changeit"), std::string::npos);
    std::string helm = findHelm();
    // Helm is optional here: the checks above stand without it, so the test doesn't skip. With
    // --strict, lint warnings fail too, so the empty value must not cause one.
    if (!helm.empty()) {
        auto lint = runHelm(helm, runner_.home(), "lint --strict out/chart");
        EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
        auto rendered = runHelm(helm, runner_.home(), "template s out/chart");
        EXPECT_EQ(rendered.status, 0) << rendered.out << rendered.err;
    }
}

// The alveolus name leads the template file name, as in shop.web.yaml, so a name with "../" would
// act as a path. The refusal must come before the first write, hence the check for the folder
// itself.
TEST_F(ChartExportTest, HelmRefusesANameLeavingTheChartFolderAndWritesNothing) {
    runner_.write("rec/kelpforge/manifest.json",
                  R"({"alveoli": [{"name": "../evil", "descriptors": [)"
                  R"({"name": "web.yaml", "interpolate": true}]}]})");
    auto r = run("helm --manifest rec/kelpforge/manifest.json --output out/chart");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("'../evil'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("outside of the chart folder"), std::string::npos) << r.err;
    EXPECT_FALSE(exists("out/chart"));
}

TEST_F(ChartExportTest, ExtractWritesTheChosenFilesAndLogsThem) {
    auto r = run("placeholder-extract --manifest rec/kelpforge/manifest.json --outputType FILE "
                 "--dumpLocation out/doc --descriptions desc.properties "
                 "--completionFilename skip");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Entries are sorted by name and parted by an empty line. Each line of a description gets its
    // own HELP prefix, and a placeholder without one shows its name instead. "mode" is empty
    // because its descriptor gives no default, and the "prod" of the manifest doesn't appear. The
    // line end within motd is written as a backslash followed by a line break.
    std::string sample = "# HELP: a-b\n# a-b = x\n\n"
                         "# HELP: db.host\n# db.host = localhost\n\n"
                         "# HELP: mode\n# mode = \n\n"
                         "# HELP: motd\n# motd = first line\\\n    second \"line\"\n\n"
                         "# HELP: Port of the application\n# HELP: second line\n"
                         "# my-app.port = 8080\n\n"
                         "# HELP: quote\n# quote = he said \"hi\"\n\n"
                         "# HELP: How many pods\n# replicas = 1\n";
    EXPECT_EQ(read("out/doc/placeholders.properties"), sample);
    EXPECT_FALSE(exists("out/doc/placeholders.completion.properties"));
    std::string doc = read("out/doc/placeholders.adoc");
    // A find result of 0 means that the document starts with this text. Further down, the star
    // after `mode` marks the entry without a default.
    EXPECT_EQ(doc.find("`a-b`::\nDefault: `x`.\n\n\n`db.host`::\nDefault: `localhost`.\n"), 0U)
        << doc;
    EXPECT_NE(doc.find("`mode`*::\n"), std::string::npos) << doc;
    EXPECT_NE(doc.find("`replicas`::\nHow many pods\nDefault: `1`.\n"), std::string::npos) << doc;
    // The log carries the same text as the file, right after its title. "Completion" must be
    // missing from the log as well as from the folder, since its file name is given as "skip".
    EXPECT_NE(r.out.find("] Sample\n" + sample), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("] Doc\n`a-b`::"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Completion"), std::string::npos) << r.out;
}

// Fixes the order of the steps: the sample and completion files are written, then the missing
// descriptions stop the command, so no adoc file appears. Raising the log level to WARNING hides
// the "Sample" output but must not switch off the check.
TEST_F(ChartExportTest, ExtractFailsOnMissingDescriptionsAfterSampleAndCompletionEvenWhenQuiet) {
    auto r =
        run("placeholder-extract --manifest rec/kelpforge/manifest.json --outputType FILE "
            "--dumpLocation out/doc --descriptions desc.properties "
            "--failOnInvalidDescription true "
            "-Dio.tavoro.kelpforge.core.command.impl.PlaceholderExtractorCommand.level=WARNING");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Missing placeholder descriptions:\na-b\ndb.host\nmode\nmotd\nquote"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(exists("out/doc/placeholders.properties"));
    EXPECT_TRUE(exists("out/doc/placeholders.completion.properties"));
    EXPECT_FALSE(exists("out/doc/placeholders.adoc"));
    EXPECT_EQ(r.out.find("Sample"), std::string::npos) << r.out;
}

TEST_F(ChartExportTest, ACredentialReachesNoExportedFileAndNoOutput) {
    auto ciphered = run("cipher --masterPassword m4sterpw --value s3cretValue");
    ASSERT_EQ(ciphered.status, 0) << ciphered.out << ciphered.err;
    std::smatch found;
    // The match holds iterators into this string, so it must stay alive and unchanged until
    // found.str() has copied the text.
    std::string cipherOut = ciphered.out;
    ASSERT_TRUE(std::regex_search(cipherOut, found, std::regex(R"(\{[A-Za-z0-9+/=]+\})")))
        << cipherOut;
    std::string value = found.str();
    runner_.write("vault/kelpforge/manifest.json",
                  R"({"alveoli": [{"name": "vault", "descriptors": [)"
                  R"({"name": "secret.yaml", "interpolate": true}]}]})");
    // Covers three cases: deciphering as the default of a named placeholder, deciphering used
    // directly, and a plain default that may be exported. The last one shows that the export
    // blanks selected values and not everything.
    runner_.write(
        "vault/kelpforge/kubernetes/secret.yaml",
        "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: s\ndata:\n"
        "  password: \"{{db.password:-{{kelpforge-decipher:{{master}},{{ciphered}}}}}}\"\n"
        "  direct: \"{{kelpforge-decipher:{{master}},{{ciphered}}}}\"\n"
        "  user: \"{{db.user:-admin}}\"\n");
    std::string settings = " -Dmaster=m4sterpw '-Dciphered=" + value + "'";

    auto argocd = run("placeholder-extract --manifest vault/kelpforge/manifest.json "
                      "--outputType ARGOCD" +
                      settings);
    ASSERT_EQ(argocd.status, 0) << argocd.out << argocd.err;
    // "db.password" is listed with an empty string while "db.user" keeps its default. The two
    // settings passed with -D don't appear as parameters at all.
    EXPECT_EQ(argocd.out,
              R"([{"name":"db.password","title":"db.password","required":false,"string":""},)"
              R"({"name":"db.user","title":"db.user","required":false,"string":"admin"}])"
              "\n");
    auto files = run("placeholder-extract --manifest vault/kelpforge/manifest.json "
                     "--outputType FILE --dumpLocation out/doc" +
                     settings);
    ASSERT_EQ(files.status, 0) << files.out << files.err;
    auto chart = run("helm --manifest vault/kelpforge/manifest.json --output out/chart" + settings);
    ASSERT_EQ(chart.status, 0) << chart.out << chart.err;
    // What the templates read and the export may not hold is written empty, to be supplied.
    const std::string supply = "# must be supplied: the export holds no value for it\n";
    // Here "ciphered" and "master" do appear, as empty entries of their own, although both were
    // given on the command line.
    EXPECT_EQ(read("out/chart/values.yaml"), supply + "ciphered: \"\"\n" + supply +
                                                 "master: \"\"\n"
                                                 "db:\n  " +
                                                 supply + "  password: \"\"\n  user: \"admin\"\n");
    // Deciphering under a dotted default: Helm renders it, with nothing to dereference missing.
    if (std::string helm = findHelm(); !helm.empty()) {
        auto lint = runHelm(helm, runner_.home(), "lint --strict out/chart");
        EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
        auto rendered = runHelm(helm, runner_.home(), "template v out/chart");
        EXPECT_EQ(rendered.status, 0) << rendered.out << rendered.err;
        EXPECT_NE(rendered.out.find("user: \"admin\""), std::string::npos) << rendered.out;
    }

    std::vector<std::string> outputs{argocd.out + argocd.err, files.out + files.err,
                                     chart.out + chart.err};
    for (const auto& entry : fs::recursive_directory_iterator(runner_.home() / "out")) {
        if (entry.is_regular_file()) {
            outputs.push_back(support::TemporaryFolder::read(entry.path()));
        }
    }
    // Guards against a walk that finds too little and so proves nothing: three captured outputs,
    // three files in out/doc (sample, completion, adoc) and four in out/chart (Chart.yaml,
    // .helmignore, values.yaml and one template) make ten.
    EXPECT_EQ(outputs.size(), 10U);
    for (const auto& text : outputs) {
        // The last entry is the ciphered text without its braces: for "{abc}", substr(1, 3) gives
        // "abc". Searching for the inner part also finds it where the braces were dropped or
        // changed.
        for (const std::string& secret : {std::string("s3cretValue"), std::string("m4sterpw"),
                                          value.substr(1, value.size() - 2)}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
        }
    }
}

} // namespace
} // namespace kelpforge::e2e
