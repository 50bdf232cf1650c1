/*
 * Runs the built program's lint command against small bundles written into a private home, then
 * checks its exit status, its two output streams and the SARIF report. A test writes descriptors
 * with shop() or bundle(), runs lint(), and loads a report through report(), which also queues its
 * path. TearDown then validates the queued reports against the schema path that SetUpTestSuite
 * stored in static members before the first test. The last tests cover shell completion and
 * list-lint-rules, which depend on the same set of rules. The expected texts are compared
 * literally, so a changed message, level or order in the program shows up here.
 */
#include "support/ProgramRunner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace kelpforge::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;

// The logger tag that follows the level tag in a log line. It ends in a space, so "[INFO]" +
// kLogger + "No linting error.\n" spells one complete line.
constexpr const char* kLogger = "[io.tavoro.kelpforge.core.command.impl.lint.LintCommand] ";

// The outcome of a helper script: out holds both of its output streams mixed, and status is -1
// when it could not be started or did not exit normally.
struct Shell {
    int status;
    std::string out;
};

// Hands the text to the system shell as it is, so quoting paths is up to the caller. The
// redirection is added at the end and therefore applies to the last command of the text.
Shell shell(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return {-1, "cannot start " + command};
    }
    std::array<char, 4096> buffer{};
    size_t n = 0;
    // fread returns 0 at end of file. Draining the pipe before pclose keeps a script with much
    // output from blocking on a full pipe or losing its reader.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        out.append(buffer.data(), n);
    }
    // pclose gives a wait status rather than an exit code, so it must be unpacked before TearDown
    // can compare it with 0 and 2.
    int raw = ::pclose(pipe);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
}

// A one-container Deployment named app in namespace shop. The text ends in a newline, so a "---\n"
// can follow it directly to start another document in the same file.
std::string deployment(const std::string& image, int replicas) {
    return "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: app\n  namespace: shop\n"
           "spec:\n  replicas: " +
           std::to_string(replicas) +
           "\n  template:\n    spec:\n      containers:\n      - name: app\n        image: " +
           image + "\n";
}

// Runs the built program on folder bundles in a private home that holds no kubeconfig, so that
// anything reaching for a cluster fails. The reports it writes are validated against the SARIF
// 2.1.0 JSON schema, which scripts/fetch-sarif-schema takes from the npm package
// @microsoft/sarif-multitool-linux into a cache folder (it is not kept in the repository); when
// it cannot be had, the validation skips the test with the reason.
class LintCommandTest : public ::testing::Test {
protected:
    // googletest calls this once per suite, before its first test. LintVerdictTest inherits it, so
    // it runs for that suite too and fills the same two strings again.
    static void SetUpTestSuite() {
        Shell fetched = shell("'" KELPFORGE_SOURCE_DIR "/scripts/fetch-sarif-schema'");
        if (fetched.status == 0) {
            // Keeps just the first line, since the path is later placed inside a quoted command.
            // Without any newline find() returns npos and substr() takes the whole text.
            schema_ = fetched.out.substr(0, fetched.out.find('\n'));
        } else {
            // schema_ stays empty here, which is what TearDown tests; the script's output becomes
            // the reason shown with the skip.
            schemaProblem_ = fetched.out;
        }
    }

    // A folder bundle: its manifest and descriptors by file name under kelpforge/kubernetes/.
    void bundle(const std::string& folder, const std::string& manifest,
                const std::map<std::string, std::string>& descriptors) const {
        runner_.write(folder + "/kelpforge/manifest.json", manifest);
        for (const auto& [name, text] : descriptors) {
            runner_.write(folder + "/kelpforge/kubernetes/" + name, text);
        }
    }
    // Writes the folder "bundle" that lint() reads, with one alveolus "shop". Each descriptor is
    // named after its file up to the first dot, so "web.yaml" gives {"name":"web"}. The map sorts
    // by file name, so the manifest lists api, db, web whatever order a test writes them in.
    void shop(const std::map<std::string, std::string>& descriptors) const {
        std::string entries;
        for (const auto& [file, text] : descriptors) {
            // The comma goes in front of each entry but the first, so two files give
            // {"name":"api"},{"name":"web"} with none left over.
            entries += std::string(entries.empty() ? "" : ",") + R"({"name":")" +
                       file.substr(0, file.find('.')) + R"("})";
        }
        bundle("bundle", R"({"alveoli":[{"name":"shop","descriptors":[)" + entries + "]}]}",
               descriptors);
    }

    support::ProgramRun lint(const std::string& options) const {
        return runner_.run("lint --from bundle " + options);
    }
    fs::path home(const std::string& name) const { return runner_.home() / name; }
    // Plain concatenation without percent-encoding, so the expected URI matches a report that
    // writes the path characters as they are.
    std::string uriOf(const std::string& bundleFolder, const std::string& file) const {
        return "file://" + (runner_.home() / bundleFolder / "kelpforge/kubernetes" / file).string();
    }

    // The report, after checking it against the schema (the test is skipped when the schema
    // cannot be had, once everything else it checks has passed).
    Json report(const std::string& name) {
        // The path is queued only after parsing succeeded; a report that is not JSON throws here,
        // and the test fails without TearDown looking at that file.
        fs::path path = home(name);
        Json parsed = Json::parse(support::TemporaryFolder::read(path));
        reports_.push_back(path);
        return parsed;
    }
    // Leaves early when there is nothing to validate or when the test has already failed, so a
    // skip or a schema message does not cover the real failure.
    void TearDown() override {
        if (reports_.empty() || HasFailure()) {
            return;
        }
        if (schema_.empty()) {
            GTEST_SKIP() << "the SARIF 2.1.0 JSON schema could not be had from the npm package "
                            "@microsoft/sarif-multitool-linux (scripts/fetch-sarif-schema), so "
                            "the reports are not validated: "
                         << schemaProblem_;
        }
        for (const auto& path : reports_) {
            Shell checked = shell("'" KELPFORGE_SOURCE_DIR "/tests/e2e/validate-sarif' '" +
                                  schema_ + "' '" + path.string() + "'");
            // Exit status 2 of the validator is taken as "could not check" and skips the test;
            // another non-zero status is a failed validation. The skip also returns from TearDown,
            // so later reports are not looked at.
            if (checked.status == 2) {
                GTEST_SKIP() << checked.out;
            }
            // EXPECT rather than ASSERT lets the loop go on, so each invalid report of the test is
            // shown with the validator's output.
            EXPECT_EQ(checked.status, 0) << path << " is no SARIF 2.1.0 log:\n" << checked.out;
        }
    }

    // Collects one string from each element of a JSON array, in array order. The pointer chooses
    // which: "/id" for rules, "/message/text" for results. at() throws when an element lacks the
    // member, which fails the test.
    static std::vector<std::string> ids(const Json& list, const char* pointer) {
        std::vector<std::string> out;
        for (const auto& item : list) {
            out.push_back(item.at(Json::json_pointer(pointer)).get<std::string>());
        }
        return out;
    }
    // Returns a reference into its argument, so the report must be kept in a variable for as long
    // as the result is used.
    static const Json& run(const Json& report) { return report.at("runs").at(0); }

    // googletest builds a new fixture for each test and has set the current test by then, so the
    // runner can be given the test's name here.
    support::ProgramRunner runner_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    // Filled by report() and read by TearDown. It starts empty in each test because the fixture is
    // new.
    std::vector<fs::path> reports_;
    // Static because SetUpTestSuite runs without a fixture object. After it either schema_ holds
    // the path or schemaProblem_ holds the script's output.
    static std::string schema_;
    static std::string schemaProblem_;
};

std::string LintCommandTest::schema_;
std::string LintCommandTest::schemaProblem_;

TEST_F(LintCommandTest, WithoutFindingsLogsNoErrorWritesNoFileAndNeedsNoCluster) {
    shop({{"web.yaml", "apiVersion: v1\nkind: Secret\nmetadata:\n  name: web\n  namespace: "
                       "shop\nstringData:\n  password: x\n"}});
    auto r = lint("");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(std::string("[INFO]") + kLogger + "No linting error.\n"));
    EXPECT_EQ(r.err, "");
    // Lists the top level of the home after the run. Only the bundle folder may be there, which
    // shows that a run without --output leaves no report or other file behind.
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(runner_.home())) {
        entries.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(entries, std::vector<std::string>{"bundle"});
}

TEST_F(LintCommandTest, ForcedNoneReadsNothingAndReportsOnlyTheForcedRules) {
    // Unparsable: any reading of it fails the run.
    shop({{"web.yaml", "kind: [\n"}});
    // The control run: it proves that this descriptor does break a run that reads it. Without it,
    // the zero statuses below would prove nothing about reading.
    auto reading = lint("");
    EXPECT_EQ(reading.status, 1);

    // One --forcedRules value and the rule ids the report must then list. "none" itself is dropped
    // and the names next to it remain, on whichever side of it they stand.
    struct Row {
        const char* forced;
        std::vector<std::string> rules;
    };
    int index = 0;
    for (const Row& row : {Row{"none", {}}, Row{"none,no-latest", {"no-latest"}},
                           Row{"docker-sock,none", {"docker-sock"}}}) {
        // Each turn writes its own file, none-1.sarif to none-3.sarif, so TearDown validates three
        // separate reports rather than the last one three times.
        std::string output = "none-" + std::to_string(++index) + ".sarif";
        auto r = lint(std::string("--forcedRules ") + row.forced + " --output " + output);
        EXPECT_EQ(r.status, 0) << row.forced << r.err;
        EXPECT_THAT(r.out, HasSubstr("No linting error.\n"));
        Json sarif = report(output);
        EXPECT_EQ(ids(run(sarif).at("tool").at("driver").at("rules"), "/id"), row.rules);
        // No artifact is registered even when no-latest is listed as a rule, because no descriptor
        // was visited.
        EXPECT_EQ(run(sarif).at("artifacts"), Json::array());
        EXPECT_EQ(run(sarif).at("results"), Json::array());
    }
}

// The descriptor cannot be parsed, so a run that read it would stop with a different error.
// Getting the rule error instead shows that the selection is checked first.
TEST_F(LintCommandTest, ForcedRulesNotAllSelectedFailBeforeAnythingIsRead) {
    shop({{"web.yaml", "kind: [\n"}});
    struct Row {
        const char* options;
        const char* missing;
    };
    for (const Row& row : {
             // "all" next to another name is looked up as a rule name and not found. The rows
             // after it cover a rule both forced and ignored, by either spelling, a repeated name
             // and an unknown name.
             Row{"--forcedRules all,no-latest", "all"},
             Row{"--forcedRules no-latest --ignoredRules no-latest", "no-latest"},
             Row{"--forcedRules no-latest --ignoredRules NoLatestImage", "no-latest"},
             Row{"--forcedRules no-latest,no-latest", ""},
             Row{"--forcedRules no-latest,no-such-rule,docker-sock", "no-such-rule"},
         }) {
        auto r = lint(std::string(row.options) + " --output report.sarif");
        EXPECT_EQ(r.status, 1) << row.options;
        // The repeated name leaves nothing to report as missing, so row.missing is empty and the
        // expected text reads "rules:  missing." with two spaces.
        EXPECT_THAT(r.err, HasSubstr(std::string("InvalidArgumentError: "
                                                 "Didn't find all requested rules: ") +
                                     row.missing + " missing.\n"))
            << row.options;
        EXPECT_FALSE(fs::exists(home("report.sarif"))) << row.options;
        EXPECT_THAT(r.out, Not(HasSubstr("linting error")));
    }
}

// A rule can be ignored by its class name or by its published name. Both turns use an image that
// no-latest would report, so a spelling that was not recognised would show in the log and in the
// results.
TEST_F(LintCommandTest, IgnoredRulesByNameOrClassNameAreNeitherRunNorReported) {
    shop({{"web.yaml", deployment("nginx:latest", 3)}});
    for (const char* ignored : {"NoLatestImage", "no-latest"}) {
        std::string output = std::string(ignored) + ".sarif";
        auto r =
            lint(std::string("--ignoredRules ") + ignored + " --failLevel OFF --output " + output);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.err, Not(HasSubstr("latest tag")));
        Json sarif = report(output);
        auto rules = ids(run(sarif).at("tool").at("driver").at("rules"), "/id");
        // 34 is the full set of 35 rules, as counted in the completion test, less the ignored one.
        // Adding or removing a rule means changing both numbers and the list in the last test.
        EXPECT_EQ(rules.size(), 34U);
        EXPECT_THAT(rules, Not(::testing::Contains("no-latest")));
        // The report sorts its rules by id, unlike list-lint-rules, which prints them in registry
        // order.
        EXPECT_TRUE(std::is_sorted(rules.begin(), rules.end()));
        EXPECT_THAT(ids(run(sarif).at("results"), "/ruleId"),
                    Not(::testing::Contains("no-latest")));
    }
}

// Gives both fail-level tests the same three findings. The images are crossed with the file names:
// api holds 'b:latest' and web holds 'a:latest'. Sorting by whole line therefore puts api first,
// while sorting by message puts web first, and each test can tell which order was used.
class LintVerdictTest : public LintCommandTest {
protected:
    void SetUp() override {
        // (ERROR, 'b'), (WARNING, replicas) from api; (ERROR, 'a') from web.
        shop({{"api.yaml", deployment("b:latest", 1)}, {"web.yaml", deployment("a:latest", 3)}});
    }
    // Starts with a space because further options are appended to it. The two rules give one ERROR
    // per image and one WARNING for api.
    static constexpr const char* kRules = " --forcedRules no-latest,minimum-three-replicas";
    static constexpr const char* kLatest =
        "You shouldn't use latest tag since it is highly unstable: ";
    // The complete message, unlike kLatest, which still needs the quoted image. With a threshold
    // of 3, api with 1 replica is reported and web with 3 is not.
    static constexpr const char* kReplicas =
        "DeploymentLike minimum replicas too low (should be >= 3)";
};

TEST_F(LintVerdictTest, ReachingTheFailLevelFailsWithEveryFindingSortedAsText) {
    // The empty entry runs with the default level. Two of the findings are errors, so each of
    // these levels is reached and the run must fail.
    for (const char* level :
         {"", " --failLevel ERROR", " --failLevel WARNING", " --failLevel INFO"}) {
        auto r = lint(std::string(kRules) + level + " --showRemediation true");
        EXPECT_EQ(r.status, 1) << level;
        // The lines are in plain text order: "[ERROR][shop][api]" comes before
        // "[ERROR][shop][web]", and both come before "[WARNING]". Here that puts api's 'b:latest'
        // ahead of web's 'a:latest'.
        EXPECT_THAT(r.err, HasSubstr("LintErrors: Linting errors:\n"
                                     "- [ERROR][shop][api] " +
                                     std::string(kLatest) +
                                     "'b:latest'\n"
                                     "- [ERROR][shop][web] " +
                                     kLatest +
                                     "'a:latest'\n"
                                     "- [WARNING][shop][api] " +
                                     kReplicas + "\n"))
            << level;
        // Remediations are left out of the failure message even though --showRemediation is true;
        // they belong to the logged form tested next.
        EXPECT_THAT(r.err, Not(HasSubstr(" -> ")));
        EXPECT_THAT(r.out, Not(HasSubstr("There are linting errors:")));
    }
}

TEST_F(LintVerdictTest, BelowTheFailLevelFindingsAreLoggedByLevelThenMessage) {
    auto r = lint(std::string(kRules) + " --failLevel OFF --showRemediation true");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(std::string("[INFO]") + kLogger + "There are linting errors:\n"));
    std::string latestFix = "\n -> Ensure to tag any image you use and use an immutable tag if "
                            "possible or at least versionned flavor.\n";
    // A finding of level ERROR is logged as [SEVERE] and goes to standard error, while the heading
    // above is an [INFO] line on standard output.
    std::string expected =
        std::string("[SEVERE]") + kLogger + "[shop][web] " + kLatest + "'a:latest'" + latestFix;
    size_t web = r.err.find(expected);
    size_t api = r.err.find(std::string("[SEVERE]") + kLogger + "[shop][api] " + kLatest +
                            "'b:latest'" + latestFix);
    size_t replicas = r.err.find(std::string("[WARNING]") + kLogger + "[shop][api] " + kReplicas +
                                 "\n -> Increase the number of replicas");
    // These must stop the test, since npos is the largest size_t and a finding that was not logged
    // would make the order checks below meaningless.
    ASSERT_NE(web, std::string::npos) << r.err;
    ASSERT_NE(api, std::string::npos) << r.err;
    ASSERT_NE(replicas, std::string::npos) << r.err;
    // Both findings have the same level, so the message decides: 'a:latest' of web comes before
    // 'b:latest' of api. The warning follows because level is compared first.
    EXPECT_LT(web, api);
    EXPECT_LT(api, replicas);

    // With the default level a lone WARNING does not fail the run, whereas the errors of the
    // previous test do, so the default lies above WARNING.
    auto warningOnly = lint(" --forcedRules minimum-three-replicas");
    EXPECT_EQ(warningOnly.status, 0) << warningOnly.err;
    EXPECT_THAT(warningOnly.out, HasSubstr("There are linting errors:\n"));
    // The message is followed directly by a newline: without --showRemediation no " -> " line is
    // added.
    EXPECT_THAT(warningOnly.err,
                HasSubstr(std::string("[WARNING]") + kLogger + "[shop][api] " + kReplicas + "\n"));
    EXPECT_THAT(warningOnly.err, Not(HasSubstr(" -> ")));
}

TEST_F(LintCommandTest, IgnoredDescriptorsKeepTheirArtifactAndEachDocumentIsLinted) {
    // Three ways a file is treated: api.yaml holds three documents to lint, web.yaml is ignored by
    // option, and db.yaml opts out of no-latest by its own list. The number 1 in that list is no
    // rule name, and the run accepts it.
    shop({
        {"api.yaml", deployment("api:latest", 3) + "---\n" + deployment("two:latest", 3) + "---\n" +
                         deployment("three:latest", 3)},
        {"web.yaml", deployment("web:latest", 3)},
        // Its own list drops the rule for it alone; the rules never see that member.
        {"db.yaml", R"({"apiVersion":"v1","kind":"Pod","$kelpforgeIgnoredLintingRules":)"
                    R"(["no-latest",1],"metadata":{"name":"db","namespace":"shop"},)"
                    R"("spec":{"containers":[{"name":"db","image":"db:latest"}]}})"},
    });
    // "other" and the ignored alveoli match nothing that is linted here, and that is no error. The
    // folders reports/deep do not exist before the run, so the program has to create them.
    auto r = lint("--forcedRules no-latest,use-namespace --ignoredDescriptors web,other "
                  "--ignoredAlveoli -,base --failLevel OFF --output reports/deep/lint.sarif");
    EXPECT_EQ(r.status, 0) << r.err;
    Json sarif = report("reports/deep/lint.sarif");
    // All three files are artifacts, including the two without results, because a file is
    // registered whether or not its findings are dropped.
    EXPECT_EQ(ids(run(sarif).at("artifacts"), "/location/uri"),
              (std::vector<std::string>{uriOf("bundle", "api.yaml"), uriOf("bundle", "db.yaml"),
                                        uriOf("bundle", "web.yaml")}));
    std::vector<std::string> messages = ids(run(sarif).at("results"), "/message/text");
    // Sorted before comparing, so this test does not depend on the order in which the report lists
    // its results.
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages,
              (std::vector<std::string>{
                  "You shouldn't use latest tag since it is highly unstable: 'api:latest'",
                  "You shouldn't use latest tag since it is highly unstable: 'three:latest'",
                  "You shouldn't use latest tag since it is highly unstable: 'two:latest'"}));
    for (const auto& result : run(sarif).at("results")) {
        // Json is an ordered type, and comparing two of its objects takes member order into
        // account, so "index" must also be written before "uri".
        EXPECT_EQ(result.at("locations").at(0).at("physicalLocation").at("artifactLocation"),
                  Json::parse(R"({"index":0,"uri":")" + uriOf("bundle", "api.yaml") + R"("})"));
        EXPECT_EQ(result.at("ruleId"), "no-latest");
        // An index into the driver's rules, where no-latest stands ahead of use-namespace.
        EXPECT_EQ(result.at("ruleIndex"), 0);
        EXPECT_EQ(result.at("level"), "error");
    }
}

TEST_F(LintCommandTest, DependenciesAreLintedUnderTheRootManifestAndShareAnArtifactByName) {
    // Both Deployments have 1 replica and would break minimum-three-replicas, but only this root
    // manifest ignores that rule. The missing "replicas" text below shows that its list also
    // covers the dependency.
    bundle(
        "bundle",
        R"({"ignoredLintingRules":[{"name":"minimum-three-replicas"}],"alveoli":[{"name":"shop",)"
        R"("descriptors":[{"name":"web"}],"dependencies":[{"name":"base","location":")" +
            home("base").string() + R"("}]}]})",
        {{"web.yaml", deployment("root:latest", 1)}});
    bundle("base", R"({"alveoli":[{"name":"base","descriptors":[{"name":"web"}]}]})",
           {{"web.yaml", deployment("base:latest", 1)}});
    auto r = lint("--forcedRules no-latest,minimum-three-replicas --output lint.sarif");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Linting errors:\n"
                                 "- [ERROR][base][web] You shouldn't use latest tag since it is "
                                 "highly unstable: 'base:latest'\n"
                                 "- [ERROR][shop][web] You shouldn't use latest tag since it is "
                                 "highly unstable: 'root:latest'\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("replicas")));
    // The report is written before the verdict.
    Json sarif = report("lint.sarif");
    // Both descriptors are called web and share one artifact. ASSERT is needed because the next
    // line reads element 0.
    ASSERT_EQ(run(sarif).at("artifacts").size(), 1U);
    std::string uri = run(sarif).at("artifacts").at(0).at("location").at("uri");
    // Dependencies are walked first: the root's own descriptor is registered last.
    EXPECT_EQ(uri, uriOf("bundle", "web.yaml"));
    // Both results carry the root's file, including the one found in base, since a result points
    // to its artifact by descriptor name.
    EXPECT_EQ(ids(run(sarif).at("results"), "/locations/0/physicalLocation/artifactLocation/uri"),
              (std::vector<std::string>{uri, uri}));

    // Leaving out base removes its findings while root:latest is still found, hence --failLevel
    // OFF to get status 0.
    auto withoutBase = lint("--forcedRules no-latest --ignoredAlveoli base --failLevel OFF");
    EXPECT_EQ(withoutBase.status, 0) << withoutBase.err;
    EXPECT_THAT(withoutBase.err, HasSubstr("[shop][web]"));
    EXPECT_THAT(withoutBase.err, Not(HasSubstr("[base]")));
}

TEST_F(LintCommandTest, AFailingDocumentFailsTheRunWithoutReportOrFindings) {
    // The first document has the number 5 as a container, so the error names its JSON pointer,
    // /spec/containers/0. The second gives the ignore list as a string instead of an array.
    struct Row {
        const char* document;
        const char* error;
    };
    for (const Row& row : {
             // A rule cannot read a member of the wrong type.
             Row{R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"db","namespace":"shop"},)"
                 R"("spec":{"containers":[5]}})",
                 "Lint rule 'no-latest' cannot read descriptor 'db' of alveolus 'shop': "
                 "'/spec/containers/0' is a number where an object is expected"},
             Row{R"({"apiVersion":"v1","kind":"Pod","$kelpforgeIgnoredLintingRules":"no-latest",)"
                 R"("metadata":{"name":"db","namespace":"shop"},"spec":{"containers":[]}})",
                 "'$kelpforgeIgnoredLintingRules' must be an array of rule names, got string in "
                 "descriptor 'db' of alveolus 'shop'"},
         }) {
        // web.yaml adds a finding of its own. The checks below show that it is not printed either,
        // so a run that breaks off reports no partial result.
        shop({{"db.yaml", row.document}, {"web.yaml", deployment("nginx:latest", 1)}});
        // Written and read back directly instead of through report(), because "old" is no JSON and
        // must not be queued for validation.
        runner_.write("lint.sarif", "old");
        auto r = lint("--failLevel OFF --output lint.sarif");
        EXPECT_EQ(r.status, 1) << row.document;
        EXPECT_THAT(r.err, HasSubstr(row.error));
        // An existing report is left as it was.
        EXPECT_EQ(support::TemporaryFolder::read(home("lint.sarif")), "old");
        EXPECT_THAT(r.out, Not(HasSubstr("linting error")));
        EXPECT_THAT(r.err, Not(HasSubstr("latest tag")));
    }
}

TEST_F(LintCommandTest, TheFinestLineNamesTheDocumentWithoutItsValues) {
    shop({{"web.yaml", "apiVersion: v1\nkind: Secret\nmetadata:\n  name: web\n  namespace: "
                       "shop\nstringData:\n  password: '{{db.password:-s3cr3tvalue}}'\n"}});
    // Even with the finest logging the line names alveolus, descriptor and kind only. Both streams
    // are searched for the value, since log lines may go to either.
    auto r = lint("-Dio.tavoro.kelpforge.level=FINEST -D.level=ALL");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(std::string("[FINEST]") + kLogger +
                                 "Linting alveolus 'shop', descriptor 'web', kind 'Secret'\n"));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("s3cr3tvalue")));
}

TEST_F(LintCommandTest, CompletionProposesLevelsRulesAndAlveoli) {
    shop({{"web.yaml", deployment("nginx:1", 3)}});
    // Simulates the shell's completion call: COMP_LINE is the typed text and COMP_POINT the
    // cursor, placed at its end. The lines end in a space, so the word to complete is empty and
    // the full list of proposals is expected. They must hold no single quote, because they are
    // wrapped in such quotes.
    auto complete = [&](const std::string& line) {
        return runner_.run("completion",
                           "COMP_LINE='" + line + "' COMP_POINT=" + std::to_string(line.size()));
    };
    EXPECT_EQ(complete("kelpforge lint --failLevel ").out, "INFO\nWARNING\nERROR\nOFF\n");
    // The proposals come from the bundle's manifest, so the typed line has to name the bundle.
    EXPECT_EQ(complete("kelpforge lint --from bundle --alveolus ").out, "shop\n");
    std::string rules = complete("kelpforge lint --ignoredRules ").out;
    EXPECT_THAT(rules, ::testing::StartsWith("cpu-limits\ncpu-requests\n"));
    EXPECT_EQ(std::count(rules.begin(), rules.end(), '\n'), 35);
    // For --forcedRules nothing is proposed, and the output is a single empty line.
    EXPECT_EQ(complete("kelpforge lint --forcedRules ").out, "\n");
}

TEST_F(LintCommandTest, ListLintRulesLogsEveryRuleNameInRegistryOrder) {
    // The ignore setting has no effect on the listing: no-latest still appears below.
    auto r = runner_.run("list-lint-rules --kelpforge.lint.ignoredRules no-latest");
    EXPECT_EQ(r.status, 0) << r.err;
    std::string marker = "[INFO][io.tavoro.kelpforge.core.command.impl.lint.ListLintCommand] ";
    ASSERT_NE(r.out.find(marker), std::string::npos) << r.out;
    // Compares everything from the marker to the end of standard output, so neither a missing rule
    // nor any later output goes unnoticed.
    EXPECT_EQ(r.out.substr(r.out.find(marker) + marker.size()),
              " *cpu-limits\n *cpu-requests\n *memory-limits\n *memory-requests\n"
              " *access-to-create-pods\n *access-to-secrets\n *duplicate-env-var\n"
              " *wildcard-in-rules\n *privileged-container\n *privilege-escalation-container\n"
              " *privileged-ports\n *drop-net-raw-capability\n *no-read-only-root-fs\n"
              " *read-secret-from-env-var\n *run-as-non-root\n *unsafe-proc-mount\n"
              " *unsafe-sysctls\n *dnsconfig-options\n *default-service-account\n"
              " *deprecated-service-account-field\n *hpa-minimum-three-replicas\n"
              " *minimum-three-replicas\n *mismatching-selector\n *no-extensions-v1beta\n"
              " *missing-anti-affinity\n *no-latest\n *no-liveness-probe\n *no-readiness-probe\n"
              " *use-namespace\n *host-ipc\n *host-network\n *host-pid\n *docker-sock\n"
              " *sensitive-host-mounts\n *writable-host-mount\n");
    EXPECT_EQ(r.err, "");
}

} // namespace
} // namespace kelpforge::e2e
