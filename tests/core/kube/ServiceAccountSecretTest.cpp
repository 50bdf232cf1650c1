#include "core/configuration/process/ProcessSettings.hpp"
#include "core/event/OnPlaceholder.hpp"
#include "core/http/HttpClientProducer.hpp"
#include "core/http/Registrations.hpp"
#include "core/kube/Registrations.hpp"
#include "core/lang/placeholder/Registrations.hpp"
#include "core/lang/placeholder/SubstitutorProducer.hpp"
#include "core/service/Registrations.hpp"
#include "core/service/Registry.hpp"
#include "core/util/Base64.hpp"
#include "core/util/Errors.hpp"
#include "logging/TavoroLoggers.hpp"
#include "support/RecordingLogHandler.hpp"
#include "support/apiserver/ApiServer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

namespace kelpforge::core::kube {
namespace {
namespace apiserver = ::kelpforge::testsupport::apiserver;
using namespace std::chrono_literals;
using util::Base64;

struct PlaceholderRecorder {
    std::mutex lock;
    std::vector<event::OnPlaceholder> seen;
    void onPlaceholder(const event::OnPlaceholder& e) {
        std::lock_guard guard(lock);
        seen.push_back(e);
    }
};

constexpr const char* kToken = "first line\nsecond line\nthird line\n";
constexpr const char* kCertificate = "-----BEGIN CERTIFICATE-----";

// The stand-in holds namespace "team" with the account "builder", whose secrets appear after
// `missingReads` reads of the account (404 until then).
class ServiceAccountSecretTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger->addHandler(handler);
        logger->setLevel(logging::Level::FINEST);
        server.seed(apiserver::Json::parse(R"({"apiVersion": "v1", "kind": "Namespace",
            "metadata": {"name": "team"}})"));
        server.seed(
            apiserver::Json{{"apiVersion", "v1"},
                            {"kind", "Secret"},
                            {"metadata", {{"name", "builder-token-a"}, {"namespace", "team"}}},
                            {"data",
                             {{"token", Base64::encode(kToken)},
                              {"ca.crt", Base64::encode(kCertificate)},
                              {"empty", ""},
                              {"plain", "not base64!"}}}});
        // Sorted after "builder-token-a", so never read although it holds every key.
        server.seed(apiserver::Json{
            {"apiVersion", "v1"},
            {"kind", "Secret"},
            {"metadata", {{"name", "builder-token-b"}, {"namespace", "team"}}},
            {"data", {{"token", Base64::encode("wrong")}, {"only-b", Base64::encode("b")}}}});
        addAccount("builder", 2);
    }

    void TearDown() override {
        if (registry) {
            registry->close();
        }
        logger->removeHandler(handler);
        logger->setLevel(std::nullopt);
        for (const auto& key : keys) {
            configuration::ProcessSettings::remove(key);
        }
    }

    void addAccount(const std::string& name, int missingReads) {
        server.seed(apiserver::Json{
            {"apiVersion", "v1"},
            {"kind", "ServiceAccount"},
            {"metadata", {{"name", name}, {"namespace", "team"}}},
            {"secrets",
             {{{"name", "builder-token-b"}}, {{"name", "builder-token-a"}}, {{"name", "other"}}}}});
        std::vector<apiserver::Answer> missing(
            static_cast<size_t>(missingReads),
            apiserver::statusAnswer(404, "NotFound", "serviceaccounts \"" + name + "\" not found"));
        server.script("GET", accountPath(name), missing);
    }

    static std::string accountPath(const std::string& name) {
        return "/api/v1/namespaces/team/serviceaccounts/" + name;
    }

    std::shared_ptr<lang::Substitutor>
    engine(const std::map<std::string, std::string>& extra = {}) {
        std::map<std::string, std::string> settings{{"kubeconfig", "explicit"},
                                                    {"kelpforge.kube.api", server.baseUrl()}};
        settings.insert(extra.begin(), extra.end());
        for (const auto& [key, value] : settings) {
            keys.push_back(key);
            configuration::ProcessSettings::set(key, value);
        }
        auto table = service::registrations();
        for (auto& row : lang::placeholder::registrations()) {
            table.push_back(std::move(row));
        }
        for (auto rows : {http::registrations(), kube::registrations()}) {
            table.insert(table.end(), rows.begin(), rows.end());
        }
        table.push_back(service::registration::observes(
            service::registration::shared<PlaceholderRecorder>("test.Recorder"),
            &PlaceholderRecorder::onPlaceholder));
        registry = std::make_unique<service::Registry>(std::move(table));
        registry->start();
        return registry->get<lang::placeholder::SubstitutorProducer>()->substitutor();
    }

    size_t reads(const std::string& path) const {
        auto journal = server.journal();
        return static_cast<size_t>(std::count_if(journal.begin(), journal.end(), [&](auto& e) {
            return e.method == "GET" && e.path == path;
        }));
    }

    std::vector<logging::LogRecord> records() const { return handler->records(); }

    apiserver::ApiServer server;
    std::vector<std::string> keys;
    std::unique_ptr<service::Registry> registry;
    std::shared_ptr<logging::TavoroLogger> logger =
        logging::TavoroLoggers::getLogger(lang::placeholder::SubstitutorProducer::kClassName);
    std::shared_ptr<support::RecordingLogHandler> handler =
        std::make_shared<support::RecordingLogHandler>();
};

struct FormCase {
    std::string name;
    std::string placeholder;
    std::string expected;
};

class SecretFormTest : public ServiceAccountSecretTest,
                       public ::testing::WithParamInterface<FormCase> {};

TEST_P(SecretFormTest, WaitsForTheAccountThenReadsTheFirstSecret) {
    EXPECT_EQ(GetParam().expected, engine()->replace("{{" + GetParam().placeholder + "}}"));
    EXPECT_EQ(3u, reads(accountPath("builder")));
    EXPECT_EQ(1u, reads("/api/v1/namespaces/team/secrets/builder-token-a"));
    EXPECT_EQ(0u, reads("/api/v1/namespaces/team/secrets/builder-token-b"));
    // Announced as a credential; the FINEST line masks it.
    const auto& seen = registry->get<PlaceholderRecorder>()->seen;
    ASSERT_EQ(1u, seen.size());
    EXPECT_TRUE(seen[0].sensitive);
    for (const auto& record : records()) {
        std::string message = record.getMessage().value_or("");
        EXPECT_EQ(std::string::npos, message.find("line")) << message;
        EXPECT_EQ(std::string::npos, message.find("CERTIFICATE")) << message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SecretFormTest,
    ::testing::Values(
        FormCase{"EightDots",
                 "kubernetes.team.serviceaccount.builder.secrets.builder-token.data.token", kToken},
        FormCase{"EightSlashes",
                 "kubernetes/team/serviceaccount/builder/secrets/builder-token/data/token", kToken},
        FormCase{"NineDots",
                 "kubernetes.team.serviceaccount.builder.secrets.builder-token.data.token.5",
                 kToken},
        FormCase{"NineSlashesWithADottedKey",
                 "kubernetes/team/serviceaccount/builder/secrets/builder-token/data/ca.crt/5",
                 kCertificate},
        FormCase{"TenDotsIndentAllButTheFirstLine",
                 "kubernetes.team.serviceaccount.builder.secrets.builder-token.data.token.5.4",
                 "first line\n    second line\n    third line"},
        FormCase{"TenSlashesTrailingSlashDropped",
                 "kubernetes/team/serviceaccount/builder/secrets/builder-token/data/token/5/2/",
                 "first line\n  second line\n  third line"},
        FormCase{"TenSegmentsOnAnEmptyEntry",
                 "kubernetes/team/serviceaccount/builder/secrets/builder-token/data/empty/5/2", ""},
        FormCase{"NotBase64ReturnedAsStored",
                 "kubernetes/team/serviceaccount/builder/secrets/builder-token/data/plain",
                 "not base64!"}),
    [](const ::testing::TestParamInfo<FormCase>& info) { return info.param.name; });

TEST_F(ServiceAccountSecretTest, TimesOutWithoutNamingTheKey) {
    auto substitutor = engine();
    try {
        substitutor->replace(
            "{{kubernetes.team.serviceaccount.ghost.secrets.builder-token.data.token.6}}");
        FAIL() << "no time-out";
    } catch (const util::InvalidStateError& e) {
        EXPECT_EQ("Was not able to read secret namespace=team/account=ghost/prefix=builder-token "
                  "in 6s",
                  std::string(e.what()));
    }
    // About 24 attempts in six seconds (a pause of 250 ms after each): one progress line at
    // the 20th, then the warning.
    EXPECT_GE(reads(accountPath("ghost")), 20u);
    std::vector<std::pair<logging::Level, std::string>> lines;
    for (const auto& record : records()) {
        lines.emplace_back(record.getLevel(), record.getMessage().value_or(""));
    }
    EXPECT_EQ((std::vector<std::pair<logging::Level, std::string>>{
                  {logging::Level::INFO, "Waiting for team/ghost/builder-token secret"},
                  {logging::Level::WARNING, "Was not able to read secret namespace=team/"
                                            "account=ghost/prefix=builder-token in 6s"}}),
              lines);
}

TEST_F(ServiceAccountSecretTest, TimeOutZeroMakesOneAttempt) {
    addAccount("late", 5);
    auto substitutor = engine();
    EXPECT_THROW(substitutor->replace(
                     "{{kubernetes/team/serviceaccount/late/secrets/builder-token/data/token/0}}"),
                 util::InvalidStateError);
    EXPECT_EQ(1u, reads(accountPath("late")));
    // The default of the placeholder takes over from the time-out.
    EXPECT_EQ("later", substitutor->replace("{{kubernetes/team/serviceaccount/late/secrets/"
                                            "builder-token/data/token/0:-later}}"));
}

TEST_F(ServiceAccountSecretTest, EntryOnlyInALaterSecretIsNeverFound) {
    EXPECT_THROW(
        engine()->replace(
            "{{kubernetes.team.serviceaccount.builder.secrets.builder-token.data.only-b.1}}"),
        util::InvalidStateError);
    EXPECT_EQ(0u, reads("/api/v1/namespaces/team/secrets/builder-token-b"));
}

TEST_F(ServiceAccountSecretTest, OtherShapesAreNotSecretReferences) {
    auto substitutor = engine({{"kubernetes.team.serviceaccount.builder.secret.x.data.token", "c"},
                               {"kubernetes.a.b.c.d.e.f", "seven"}});
    EXPECT_EQ("c", substitutor->replace(
                       "{{kubernetes.team.serviceaccount.builder.secret.x.data.token}}"));
    EXPECT_EQ("seven", substitutor->replace("{{kubernetes.a.b.c.d.e.f}}"));
    EXPECT_EQ("null", substitutor->replace("{{kubernetes.team.serviceaccount.builder.secrets.x."
                                           "data.token.1.2.3}}"));
    // In the dot form a dotted key reads its extension as the time-out.
    try {
        substitutor->replace(
            "{{kubernetes.team.serviceaccount.builder.secrets.builder-token.data.ca.crt}}");
        FAIL() << "no error";
    } catch (const util::InvalidArgumentError& e) {
        EXPECT_EQ("For input string: \"crt\"", std::string(e.what()));
    }
    EXPECT_EQ(0u, server.journalSize());
}

class ServiceAccountSecretConcurrencyTest : public ServiceAccountSecretTest {};

// One HTTP worker thread resolving two secrets at once: each resolution runs on that very thread
// and waits for answers that are completed on it.
TEST_F(ServiceAccountSecretConcurrencyTest, PoolOfOneResolvesTwoSecrets) {
    addAccount("second", 3);
    auto substitutor = engine({{"kelpforge.httpclient.threads", "1"}});
    auto pool = registry->get<http::HttpClientProducer>()->httpClient()->executor();
    std::vector<lang::Promise<std::string>> results(2);
    const std::vector<std::string> accounts{"builder", "second"};
    for (size_t i = 0; i < results.size(); ++i) {
        pool->execute([&, i] {
            try {
                results[i].complete(
                    substitutor->replace("{{kubernetes/team/serviceaccount/" + accounts[i] +
                                         "/secrets/builder-token/data/ca.crt/20}}"));
            } catch (...) {
                results[i].fail(std::current_exception());
            }
        });
    }
    for (auto& result : results) {
        EXPECT_EQ(kCertificate, result.future().get(60s));
    }
}

} // namespace
} // namespace kelpforge::core::kube
