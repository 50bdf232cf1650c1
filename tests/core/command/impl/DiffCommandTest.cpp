#include "core/command/impl/DiffCommand.hpp"

#include "core/command/impl/DiffCommandFixture.hpp"
#include "core/util/Errors.hpp"
#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

namespace kelpforge::core::command::impl {
namespace {

namespace fs = std::filesystem;
using testing::VisitingCommandFixture;
using namespace std::chrono_literals;

std::string errorText(const std::exception_ptr& error) {
    return util::errors::message(util::errors::unwrap(error));
}

std::string configMap(const std::string& name, const std::string& data,
                      const std::string& nameSpace = "default") {
    return "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + name +
           (nameSpace.empty() ? "" : "\n  namespace: " + nameSpace) + "\ndata: " + data + "\n";
}

void seedConfigMap(testsupport::apiserver::ApiServer& server, const std::string& name,
                   const std::string& data) {
    server.seed(testsupport::apiserver::Json::parse(
        R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":")" + name +
        R"(","namespace":"default"},"data":)" + data + "}"));
}

class DiffCommandTest : public VisitingCommandFixture {
protected:
    void SetUp() override { record(DiffCommand::kClassName); }

    // Runs diff on the bundle with these options (after "kelpforge.diff.").
    void run(const fs::path& manifest, std::map<std::string, std::string> options = {}) {
        std::map<std::string, std::string> keys{{"kelpforge.diff.manifest", manifest.string()}};
        for (const auto& [key, value] : options) {
            keys["kelpforge.diff." + key] = value;
        }
        command("diff", keys)->execute().get(60s);
    }

    std::exception_ptr failure(const fs::path& manifest,
                               std::map<std::string, std::string> options = {}) {
        try {
            run(manifest, std::move(options));
        } catch (...) {
            return std::current_exception();
        }
        ADD_FAILURE() << "diff succeeded";
        return nullptr;
    }

    std::set<std::string> readNames() const {
        std::set<std::string> out;
        for (const auto& e : reads()) {
            out.insert(e.path.substr(e.path.rfind('/') + 1));
        }
        return out;
    }

    std::string report() const {
        auto infos = messages(logging::Level::INFO);
        return infos.empty() ? "" : infos.back();
    }

    fs::path dump() const { return folder_.path() / "out" / "kelpforge.diff"; }
};

const std::string kOneApp = R"({"alveoli":[{"name":"app","version":"1","descriptors":[
    {"name":"a.yaml"},{"name":"b-service.yaml"},{"name":"b-service-old.yaml"}]}]})";

TEST_F(DiffCommandTest, DescriptorFilterForms) {
    auto manifest = bundle(kOneApp, {{"a.yaml", configMap("a", "{}")},
                                     {"b-service.yaml", configMap("b", "{}")},
                                     {"b-service-old.yaml", configMap("c", "{}")}});
    struct Case {
        std::string descriptor;
        std::set<std::string> read;
    };
    for (const auto& c : {Case{"r/.*-service\\.yaml", {"b"}}, Case{"a.yaml", {"a"}},
                          Case{"  ", {"a", "b", "c"}}, Case{"<unset>", {"a", "b", "c"}}}) {
        server_.clearJournal();
        run(manifest, {{"descriptor", c.descriptor}});
        EXPECT_EQ(readNames(), c.read) << "filter '" << c.descriptor << "'";
    }
}

TEST_F(DiffCommandTest, NothingToDiffWarnsAndWritesNoFile) {
    auto manifest = bundle(kOneApp, {{"a.yaml", configMap("a", "{}")},
                                     {"b-service.yaml", configMap("b", "{}")},
                                     {"b-service-old.yaml", configMap("c", "{}")}});
    run(manifest,
        {{"descriptor", "nothing"}, {"outputType", "FILE"}, {"dumpLocation", dump().string()}});
    EXPECT_EQ(messages(logging::Level::WARNING),
              std::vector<std::string>{"No data to diff, check your setup"});
    EXPECT_FALSE(fs::exists(dump()));
    EXPECT_TRUE(reads().empty());
}

TEST_F(DiffCommandTest, MaxDifferencesBoundary) {
    const std::string manifest =
        R"({"alveoli":[{"name":"app","version":"1","descriptors":[{"name":"cm.yaml"}]}]})";
    seedConfigMap(server_, "web", R"({"a":"1","b":"1","c":"1"})");
    auto three =
        bundle(manifest, {{"cm.yaml", configMap("web", "{a: '2', b: '2', c: '2'}")}}, "three");
    EXPECT_NO_THROW(run(three, {{"maxDifferences", "3"}}));
    auto four = bundle(manifest,
                       {{"cm.yaml", configMap("web", "{a: '2', b: '2', c: '2', d: '2'}")}}, "four");
    auto error = failure(four, {{"maxDifferences", "3"}});
    EXPECT_EQ(errorText(error), "Too much differences: 4 (maxDifferences=3)");
    // The report was written before the check failed.
    EXPECT_NE(report().find("\"path\":\"/data/d\""), std::string::npos) << report();
    EXPECT_NO_THROW(run(four, {{"maxDifferences", "0"}}));
}

TEST_F(DiffCommandTest, ForbiddenReadFailsWithTheAnswerAndWritesNoReport) {
    const std::string manifest =
        R"({"alveoli":[{"name":"app","version":"1","descriptors":[{"name":"cm.yaml"}]}]})";
    server_.script("GET", "/api/v1/namespaces/default/configmaps/web",
                   {testsupport::apiserver::statusAnswer(403, "Forbidden", "no access")});
    auto path = bundle(manifest, {{"cm.yaml", configMap("web", "{a: '1'}")}});
    auto error = failure(path, {{"outputType", "FILE"}, {"dumpLocation", dump().string()}});
    std::string text = errorText(error);
    EXPECT_NE(text.find("Can't read ConfigMap 'default/web' from " + server_.baseUrl() +
                        "/api/v1/namespaces/default/configmaps/web: HTTP 403\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("no access"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(dump()));
}

TEST_F(DiffCommandTest, TextReportOfMissingChangedAndEqualObjects) {
    const std::string manifest = R"({"alveoli":[
        {"name":"zeta","version":"1","descriptors":[{"name":"z.yaml"}],
         "dependencies":[{"name":"alpha"}]},
        {"name":"alpha","version":"1","descriptors":[{"name":"cms.yaml"}]}]})";
    seedConfigMap(server_, "changed", R"({"a":"1"})");
    seedConfigMap(server_, "same", R"({"a":"1"})");
    auto path = bundle(manifest, {{"cms.yaml", configMap("same", "{a: '1'}") + "---\n" +
                                                   configMap("missing", "{a: '1'}", "") + "---\n" +
                                                   configMap("changed", "{a: '2'}")},
                                  {"z.yaml", configMap("zed", "{a: '1'}")}});
    std::string base = server_.baseUrl() + "/api/v1/namespaces/default/configmaps/";
    std::string head = "diff --alpha a/kelpforge/kubernetes/cms.yaml b/" + base;
    run(path, {{"alveolus", "zeta"}, {"outputType", "FILE"}, {"dumpLocation", dump().string()}});
    // By alveolus, then kind, then name; the equal object has no block.
    EXPECT_EQ(support::TemporaryFolder::read(dump()),
              "Diff:\n" + head +
                  "changed\ntype: JSON-Patch\n[\n  {\n    \"op\":\"replace\",\n"
                  "    \"path\":\"/data/a\",\n    \"value\":\"2\"\n  }\n]\n" +
                  head +
                  "missing\ntype: Missing\n{\n  \"apiVersion\":\"v1\",\n"
                  "  \"kind\":\"ConfigMap\",\n  \"metadata\":{\n    \"name\":\"missing\"\n  },\n"
                  "  \"data\":{\n    \"a\":\"1\"\n  }\n}\n"
                  "diff --zeta a/kelpforge/kubernetes/z.yaml b/" +
                  base +
                  "zed\ntype: Missing\n{\n  \"apiVersion\":\"v1\",\n"
                  "  \"kind\":\"ConfigMap\",\n  \"metadata\":{\n    \"name\":\"zed\",\n"
                  "    \"namespace\":\"default\"\n  },\n  \"data\":{\n    \"a\":\"1\"\n  }\n}");
}

TEST_F(DiffCommandTest, ObjectWithoutDifferences) {
    const std::string manifest =
        R"({"alveoli":[{"name":"app","version":"1","descriptors":[{"name":"cm.yaml"}]}]})";
    seedConfigMap(server_, "same", R"({"a":"1"})");
    auto path = bundle(manifest, {{"cm.yaml", configMap("same", "{a: '1'}")}});
    std::string head = "diff --app a/kelpforge/kubernetes/cm.yaml b/" + server_.baseUrl() +
                       "/api/v1/namespaces/default/configmaps/same\n";
    std::string uri = "file://" + (folder_.path() / "bundle/kelpforge/kubernetes/cm.yaml").string();
    run(path, {{"ignoreNoDiffEntries", "false"}, {"showLocalSource", "true"}});
    EXPECT_EQ(report(), "Diff:\n" + head + "local: " + uri + "\ntype: JSON-Patch\n");
    run(path, {{"ignoreNoDiffEntries", "false"}, {"diffType", "JSON_PATCH"}});
    EXPECT_EQ(report(), "Diff:\n" + head + "type: JSON-Patch\n[]");
    run(path);
    EXPECT_EQ(report(), "Diff:\n");
    run(path, {{"diffType", "JSON"}});
    EXPECT_EQ(report(), "{\n  \"app\":[]\n}");
}

TEST_F(DiffCommandTest, JsonPatchOfAMissingObjectAndCompactJsonDocument) {
    const std::string manifest =
        R"({"alveoli":[{"name":"app","version":"1","descriptors":[{"name":"cm.yaml"}]}]})";
    auto path = bundle(manifest, {{"cm.yaml", configMap("gone", "{a: '1'}", "")}});
    std::string url = server_.baseUrl() + "/api/v1/namespaces/default/configmaps/gone";
    run(path, {{"diffType", "JSON_PATCH"}, {"formatted", "false"}});
    EXPECT_EQ(report(), "Diff:\ndiff --app a/kelpforge/kubernetes/cm.yaml b/" + url +
                            "\ntype: Missing\n"
                            R"([{"op":"add","path":"/apiVersion","value":"v1"},)"
                            R"({"op":"add","path":"/data","value":{"a":"1"}},)"
                            R"({"op":"add","path":"/kind","value":"ConfigMap"},)"
                            R"({"op":"add","path":"/metadata","value":{"name":"gone"}}])");
    run(path, {{"diffType", "JSON"},
               {"formatted", "false"},
               {"outputType", "FILE"},
               {"dumpLocation", dump().string()}});
    std::string uri = "file://" + (folder_.path() / "bundle/kelpforge/kubernetes/cm.yaml").string();
    EXPECT_EQ(
        support::TemporaryFolder::read(dump()),
        R"({"app":[{"resource":"kelpforge/kubernetes/cm.yaml","uri":")" + uri + R"(","remote":")" +
            url +
            R"(","expected":{"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"gone"},)"
            R"("data":{"a":"1"}},"actual":{},"diff":{"clean":[)"
            R"({"op":"add","path":"/apiVersion","value":"v1"},)"
            R"({"op":"add","path":"/data","value":{"a":"1"}},)"
            R"({"op":"add","path":"/kind","value":"ConfigMap"},)"
            R"({"op":"add","path":"/metadata","value":{"name":"gone"}}]}}]})");
}

TEST_F(DiffCommandTest, SecretValuesNeverReachAReport) {
    const std::string manifest =
        R"({"alveoli":[{"name":"app","version":"1","descriptors":[{"name":"s.yaml"}]}]})";
    server_.seed(testsupport::apiserver::Json::parse(
        R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"creds","namespace":"default"},
            "data":{"token":"bGl2ZS10b2tlbg==","old":"b2xkLXZhbHVl"}})"));
    auto path = bundle(manifest, {{"s.yaml", "apiVersion: v1\nkind: Secret\nmetadata:\n"
                                             "  name: creds\n  namespace: default\ntype: Opaque\n"
                                             "data:\n  token: bmV3LXRva2Vu\n"
                                             "stringData:\n  password: hunter2\n"}});
    std::vector<std::string> reports;
    for (const auto& options : std::vector<std::map<std::string, std::string>>{
             {{"diffType", "AUTO"}}, {{"diffType", "JSON_PATCH"}}, {{"diffType", "JSON"}}}) {
        run(path, options);
        reports.push_back(report());
    }
    for (const auto& text : reports) {
        for (const char* clear : {"bGl2ZS10b2tlbg==", "b2xkLXZhbHVl", "bmV3LXRva2Vu", "hunter2"}) {
            EXPECT_EQ(text.find(clear), std::string::npos) << clear << " in " << text;
        }
    }
    // The changed value is still a difference, written masked.
    EXPECT_NE(reports[0].find("\"op\":\"replace\",\n    \"path\":\"/data/token\",\n"
                              "    \"value\":\"***\""),
              std::string::npos)
        << reports[0];
    EXPECT_NE(reports[2].find("\"password\":\"***\""), std::string::npos) << reports[2];
    EXPECT_NE(reports[2].find("\"old\":\"***\""), std::string::npos) << reports[2];
    auto error = failure(path, {{"maxDifferences", "1"}});
    EXPECT_EQ(errorText(error), "Too much differences: 3 (maxDifferences=1)");
}

TEST_F(DiffCommandTest, MissingSecretShownWhole) {
    const std::string manifest =
        R"({"alveoli":[{"name":"app","version":"1","descriptors":[{"name":"s.yaml"}]}]})";
    auto path = bundle(manifest,
                       {{"s.yaml", "apiVersion: v1\nkind: Secret\nmetadata:\n"
                                   "  name: other\ndata:\n  token: bmV3LXRva2Vu\n"}},
                       "missing");
    run(path, {{"formatted", "false"}});
    EXPECT_EQ(report().substr(report().find("type:")),
              "type: Missing\n"
              R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"other"},)"
              R"("data":{"token":"***"}})");
}

// --- reads

class DiffCommandConcurrencyTest : public VisitingCommandFixture {
protected:
    DiffCommandConcurrencyTest() : VisitingCommandFixture(withLatency()) {}

    static testsupport::apiserver::ApiServer::Options withLatency() {
        testsupport::apiserver::ApiServer::Options options;
        options.latency = 5ms;
        return options;
    }

    // 200 objects in one descriptor, half of them on the cluster.
    fs::path twoHundred() {
        std::string text;
        for (int i = 0; i < 200; ++i) {
            std::string name = "cm-" + std::to_string(i);
            text += (i == 0 ? "" : "---\n") + configMap(name, "{a: '1'}");
            if (i % 2 == 0) {
                seedConfigMap(server_, name, R"({"a":"1"})");
            }
        }
        return bundle(
            R"({"alveoli":[{"name":"app","version":"1","descriptors":[{"name":"all.yaml"}]}]})",
            {{"all.yaml", text}});
    }

    int maxInFlight() const {
        int most = 0;
        for (const auto& e : reads()) {
            most = std::max(most, e.inFlight);
        }
        return most;
    }
};

TEST_F(DiffCommandConcurrencyTest, AtMostConcurrencyReadsInFlight) {
    auto manifest = twoHundred();
    record(DiffCommand::kClassName);
    for (const auto& [concurrency, limit] :
         std::vector<std::pair<std::string, int>>{{"4", 4}, {"0", 1}, {"500", 500}}) {
        server_.clearJournal();
        command("diff", {{"kelpforge.diff.manifest", manifest.string()},
                         {"kelpforge.diff.concurrency", concurrency}})
            ->execute()
            .get(120s);
        auto all = reads();
        std::set<std::string> paths;
        for (const auto& e : all) {
            paths.insert(e.path);
        }
        EXPECT_EQ(all.size(), 200u) << "concurrency " << concurrency;
        EXPECT_EQ(paths.size(), 200u) << "concurrency " << concurrency;
        EXPECT_LE(maxInFlight(), limit) << "concurrency " << concurrency;
    }
    // Half are missing: one block each; the other half equal but for the namespace.
    auto text = messages(logging::Level::INFO).back();
    size_t missing = 0;
    for (size_t at = text.find("type: Missing"); at != std::string::npos;
         at = text.find("type: Missing", at + 1)) {
        ++missing;
    }
    EXPECT_EQ(missing, 100u);
}

} // namespace
} // namespace kelpforge::core::command::impl
