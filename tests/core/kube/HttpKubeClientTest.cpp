#include "core/kube/HttpKubeClient.hpp"
#include "ApiServer.hpp"
#include "Echo.hpp"
#include "core/configuration/process/ProcessSettings.hpp"
#include "core/event/OnKubeRequest.hpp"
#include "core/http/Registrations.hpp"
#include "core/kube/Registrations.hpp"
#include "core/lang/placeholder/Registrations.hpp"
#include "core/service/Registrations.hpp"
#include "core/service/Registry.hpp"
#include "core/util/Base64.hpp"
#include "core/util/Errors.hpp"
#include "core/util/ThreadName.hpp"
#include "logging/Handler.hpp"
#include "logging/LogRecord.hpp"
#include "logging/TavoroLoggers.hpp"
#include "support/ProxyStandIn.hpp"
#include "support/RecordingLogHandler.hpp"
#include "support/ScopedSettings.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/TlsFixtures.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

namespace kelpforge::core::kube {
namespace {

namespace fs = std::filesystem;
using configuration::ProcessSettings;
using support::TlsFixtures;
using testsupport::apiserver::ApiServer;
using testsupport::apiserver::echoing;
using util::Base64;
using namespace std::chrono_literals;

// Records every OnKubeRequest it is given.
struct RequestRecorder {
    std::mutex lock; // guards events
    std::vector<event::OnKubeRequest> events;
    void on(const event::OnKubeRequest& e) {
        std::lock_guard guard(lock);
        events.push_back(e);
    }
    size_t count() {
        std::lock_guard guard(lock);
        return events.size();
    }
};

// Encodes a fixture for the "-data" fields of a kubeconfig, which hold the content of a file as
// base64 where the plain fields hold a path.
std::string base64File(const std::string& fixture) {
    return Base64::encode(TlsFixtures::get().read(fixture));
}

// A one-context kubeconfig as JSON: cluster "c", user "u", context "ctx".
std::string kubeconfig(const std::string& clusterFields, const std::string& userFields,
                       const std::string& contextExtra = "") {
    // The arguments are pasted in as raw JSON members. The cluster and user fields stand alone
    // between braces, so they must not begin with a comma and may be empty, whereas contextExtra
    // follows "user": "u" and must bring its own leading comma, as in `, "namespace": "team"`.
    return R"({"apiVersion": "v1", "kind": "Config", "current-context": "ctx",
  "clusters": [{"name": "c", "cluster": {)" +
           clusterFields + R"(}}],
  "contexts": [{"name": "ctx", "context": {"cluster": "c", "user": "u")" +
           contextExtra + R"(}}],
  "users": [{"name": "u", "user": {)" +
           userFields + "}}]}";
}

// A TLS stand-in with the shared server key; with a client authority it requires a client
// certificate signed by it.
ApiServer::Options tlsServer(const std::string& certificate,
                             const std::string& clientAuthority = "") {
    const auto& f = TlsFixtures::get();
    // The private key is the same for every certificate, so a certificate fixture passed in here
    // must have been issued for server.key. Without a client authority the third field stays empty
    // and no client certificate is demanded.
    ApiServer::Tls tls{f.path(certificate), f.path("server.key"), std::nullopt, true};
    if (!clientAuthority.empty()) {
        tls.clientCa = f.path(clientAuthority);
    }
    ApiServer::Options options = echoing();
    options.tls = tls;
    return options;
}

// Yields one JSON member without any comma. Callers that add further cluster fields put the ", "
// in between themselves.
std::string server(const ApiServer& api) {
    return "\"server\": \"" + api.baseUrl() + "\"";
}

std::string trustCa() {
    return "\"certificate-authority-data\": \"" + base64File("ca.pem") + "\"";
}

class KubeConnectionTest : public testing::Test {
protected:
    // The level is lowered to FINEST so that messages of every level reach the recorder; logged()
    // could otherwise miss one because it was filtered out.
    void SetUp() override {
        logger_ = logging::TavoroLoggers::getLogger(HttpKubeClient::kClassName);
        logger_->setLevel(logging::Level::FINEST);
        logger_->addHandler(handler_);
    }

    // The registry is absent if a test failed before create() assigned it. Some tests have closed
    // it already, so close() must bear a second call. The handler goes last, which keeps it
    // recording while the services shut down, and it has to go because the logger is looked up by
    // name and may serve the next test too.
    void TearDown() override {
        if (registry_) {
            registry_->close();
        }
        logger_->removeHandler(handler_);
    }

    void set(const std::string& key, const std::string& value) { settings_.set(key, value); }

    fs::path write(const std::string& name, const std::string& text) {
        return temp_.write(name, text);
    }

    // The client with these settings, its connection not yet set up; the home folder is the
    // test's own, so no user kubeconfig is found unless the test writes one.
    std::shared_ptr<HttpKubeClient> create(const std::map<std::string, std::string>& settings) {
        set("user.home", folder_.string());
        // Applied after user.home, so a test can replace even that. All settings are in place
        // before the registry is built and started.
        for (const auto& [key, value] : settings) {
            set(key, value);
        }
        auto table = service::registrations();
        for (auto& row : lang::placeholder::registrations()) {
            table.push_back(std::move(row));
        }
        for (auto& row : http::registrations()) {
            table.push_back(row);
        }
        for (auto& row : kube::registrations()) {
            table.push_back(row);
        }
        table.push_back(service::registration::observes(
            service::registration::shared<RequestRecorder>("test.RequestRecorder"),
            &RequestRecorder::on));
        // On a second call the new registry is built before the assignment destroys the former
        // one. Tests that connect twice therefore close the first registry beforehand, so that two
        // open ones don't overlap.
        registry_ = std::make_unique<service::Registry>(std::move(table));
        registry_->start();
        return registry_->get<HttpKubeClient>();
    }

    // The client with its connection set up, as the first request would: set-up errors throw
    // here.
    std::shared_ptr<HttpKubeClient> connect(const std::map<std::string, std::string>& settings) {
        // create() has stored the registry by the time getBaseApi() can throw. After a failed
        // set-up there is thus still a registry for the test or TearDown() to close.
        auto client = create(settings);
        (void)client->getBaseApi();
        return client;
    }

    std::shared_ptr<HttpKubeClient> connectInline(const std::string& text,
                                                  std::map<std::string, std::string> more = {}) {
        // Overwrites a "kubeconfig" entry in the other settings. The same setting also takes a
        // path, a colon-separated list of paths, "auto" or "explicit".
        more["kubeconfig"] = text;
        return connect(more);
    }

    // Two kinds of failure come out of this call: execute() itself throws when the set-up or the
    // URL is bad, and waiting on the future throws when the exchange fails or takes longer than
    // ten seconds.
    static http::HttpResponsePtr get(HttpKubeClient& client, const std::string& url) {
        return client.execute(http::HttpRequest::newBuilder().GET(), url).get(10s);
    }

    // Asks the registry for the recorder so that the test reads the same instance that observed
    // the events. It may be called only after create().
    RequestRecorder& recorder() { return *registry_->get<RequestRecorder>(); }

    // Compares whole messages, not parts of them, so the expected text has to include everything
    // the client appends, such as the location of the kubeconfig.
    bool logged(const std::string& message) {
        auto messages = handler_->messages();
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }

    // Catches only the named error type; another exception leaves this method and fails the test.
    // If nothing is thrown the result is "no error", which doesn't match the texts the callers
    // look for.
    template <class E>
    std::string errorOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const E& error) {
            return error.what();
        }
        return "no error";
    }

    // The order of these members matters. folder_ is initialised from temp_ and must follow it,
    // and because destruction runs backwards the registry is gone before the settings and the
    // folder are.
    support::TemporaryFolder temp_{"kube"};
    const fs::path folder_ = temp_.path();
    support::ScopedSettings settings_;
    std::unique_ptr<service::Registry> registry_;
    std::shared_ptr<logging::TavoroLogger> logger_;
    std::shared_ptr<support::RecordingLogHandler> handler_ =
        std::make_shared<support::RecordingLogHandler>();
};

// --- Trust ---------------------------------------------------------------------------------

struct TrustCase {
    std::string name;
    // The certificate fixture the server presents. As the cases use them, server.pem is vouched
    // for by ca.pem, other-server.pem is not, and wrong-name.pem does not fit the address the
    // client connects to.
    std::string serverCertificate;
    // Kubeconfig cluster fields besides the server; "explicit:<validateSSL>" for explicit mode.
    std::string cluster;
    bool succeeds;
};

class KubeTrustTest : public KubeConnectionTest, public testing::WithParamInterface<TrustCase> {};

TEST_P(KubeTrustTest, ChecksTheServerAsConfigured) {
    const TrustCase& c = GetParam();
    ApiServer api(tlsServer(c.serverCertificate));
    std::shared_ptr<HttpKubeClient> client;
    // The prefix "explicit:" has nine characters, so substr(9) turns "explicit:false" into
    // "false". Any other value is appended to the server field and therefore starts with a comma,
    // or is empty when the cluster has nothing but its server.
    if (c.cluster.starts_with("explicit:")) {
        client = connect({{"kubeconfig", "explicit"},
                          {"kelpforge.kube.api", api.baseUrl()},
                          {"kelpforge.kube.validateSSL", c.cluster.substr(9)}});
    } else {
        client = connectInline(kubeconfig(server(api) + c.cluster, R"("token": "t")"));
    }
    // Sending stands outside the expected throw on purpose of the check below: a refused
    // certificate has to surface through the future, not as an exception from execute().
    auto future = client->execute(http::HttpRequest::newBuilder().GET(), "/api");
    if (c.succeeds) {
        EXPECT_EQ(future.get(10s)->statusCode(), 200);
    } else {
        EXPECT_THROW(future.get(10s), std::exception);
        // An empty journal shows that the connection broke off before a request, and with it the
        // token, reached the server.
        EXPECT_TRUE(api.journal().empty());
    }
}

// The two ways to loosen the check differ. With insecure-skip-tls-verify an unknown authority is
// accepted but wrong-name.pem still fails, while validateSSL=false accepts wrong-name.pem as well.
// Without an authority of its own the client falls back on the system store, which doesn't know
// the fixtures' authority, so even server.pem is refused.
INSTANTIATE_TEST_SUITE_P(
    Modes, KubeTrustTest,
    testing::Values(
        TrustCase{"AuthorityDataTrustsItsServer", "server.pem", ", " + trustCa(), true},
        TrustCase{"UnrelatedAuthorityFails", "other-server.pem", ", " + trustCa(), false},
        TrustCase{"AuthorityStillChecksTheName", "wrong-name.pem", ", " + trustCa(), false},
        TrustCase{"InsecureAcceptsAnyAuthority", "other-server.pem",
                  R"(, "insecure-skip-tls-verify": true)", true},
        TrustCase{"InsecureStillChecksTheName", "wrong-name.pem",
                  R"(, "insecure-skip-tls-verify": true)", false},
        TrustCase{"SystemStoreRefusesAPrivateAuthority", "server.pem", "", false},
        TrustCase{"ExplicitValidationOffChecksNothing", "wrong-name.pem", "explicit:false", true},
        TrustCase{"ExplicitValidationOnUsesTheSystemStore", "server.pem", "explicit:true", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(KubeConnectionTest, AuthorityFileResolvesAgainstTheKubeconfigFolder) {
    const auto& f = TlsFixtures::get();
    ApiServer api(tlsServer("server.pem"));
    // The kubeconfig says "pki/ca.pem" and lies in conf, so the file is found only if the path is
    // resolved against that folder; from the working directory it would be missing.
    write("conf/pki/ca.pem", f.read("ca.pem"));
    fs::path config =
        write("conf/config", kubeconfig(server(api) + R"(, "certificate-authority": "pki/ca.pem")",
                                        R"("token": "t")"));
    auto client = connect({{"kubeconfig", config.string()}});
    EXPECT_EQ(get(*client, "/api")->statusCode(), 200);
    EXPECT_TRUE(logged("Read kubeconfig from " + config.string()));
}

TEST_F(KubeConnectionTest, AuthorityErrors) {
    // The break is put after the tenth character and lands as a real line break inside the quoted
    // value. The last but one check expects the set-up to reject such data.
    std::string lineBroken = base64File("ca.pem");
    lineBroken.insert(10, "\n");
    // No request is sent in this test, so the address needs no listener: the authority is read
    // while the connection is set up, and connectInline() already throws. The same text is used
    // twice, first for the error type and then for the exact message.
    EXPECT_THROW(connectInline(kubeconfig(R"("server": "https://127.0.0.1:1",
        "certificate-authority-data": ")" + Base64::encode("no certificate") +
                                              "\"",
                                          R"("token": "t")")),
                 util::InvalidArgumentError);
    registry_->close();
    EXPECT_EQ(errorOf<util::InvalidArgumentError>([&] {
                  connectInline(kubeconfig(R"("server": "https://127.0.0.1:1",
        "certificate-authority-data": ")" + Base64::encode("no certificate") +
                                               "\"",
                                           R"("token": "t")"));
              }),
              "Can't read the certificate-authority-data of kube cluster 'c' in in-memory: No "
              "certificate found for kube client");
    registry_->close();
    EXPECT_THROW(connectInline(kubeconfig(R"("server": "https://127.0.0.1:1",
        "certificate-authority-data": ")" + lineBroken +
                                              "\"",
                                          R"("token": "t")")),
                 util::InvalidArgumentError);
    registry_->close();
    // A missing authority file is reported as a state error, unlike unusable inline data above,
    // which is an argument error. Callers that tell the two apart depend on this.
    EXPECT_THROW(connectInline(kubeconfig(R"("server": "https://127.0.0.1:1",
        "certificate-authority": "missing-ca.pem")",
                                          R"("token": "t")")),
                 util::InvalidStateError);
}

TEST_F(KubeConnectionTest, TwoAuthoritiesInOneBundleAreBothTrusted) {
    const auto& f = TlsFixtures::get();
    ApiServer other(tlsServer("other-server.pem"));
    // The server's certificate belongs to the second authority in the bundle. A reader that
    // stopped after the first certificate block would load ca.pem alone and the handshake would
    // fail.
    std::string bundle = Base64::encode(f.read("ca.pem") + f.read("other-ca.pem"));
    auto client = connectInline(kubeconfig(
        server(other) + R"(, "certificate-authority-data": ")" + bundle + "\"", R"("token": "t")"));
    EXPECT_EQ(get(*client, "/api")->statusCode(), 200);
}

// --- Client certificates ---------------------------------------------------------------------

struct CertificateCase {
    std::string name;
    std::string certificate;
    std::string key;
    // True puts certificate and key into the kubeconfig as base64; false writes them as files
    // beside it and refers to them by bare name.
    bool inlineData;
    std::string subject; // empty: the server refuses the handshake
};

class KubeClientCertificateTest : public KubeConnectionTest,
                                  public testing::WithParamInterface<CertificateCase> {};

TEST_P(KubeClientCertificateTest, PresentsTheCertificate) {
    const CertificateCase& c = GetParam();
    const auto& f = TlsFixtures::get();
    ApiServer api(tlsServer("server.pem", "ca.pem"));
    std::string user;
    if (c.inlineData) {
        user = R"("client-certificate-data": ")" + base64File(c.certificate) +
               R"(", "client-key-data": ")" + base64File(c.key) + "\"";
    } else {
        // Both files land in the folder of the kubeconfig written below, which is what makes their
        // bare names resolve.
        write(c.certificate, f.read(c.certificate));
        write(c.key, f.read(c.key));
        user =
            R"("client-certificate": ")" + c.certificate + R"(", "client-key": ")" + c.key + "\"";
    }
    fs::path config = write("config", kubeconfig(server(api) + ", " + trustCa(), user));
    auto client = connect({{"kubeconfig", config.string()}});
    auto future = client->execute(http::HttpRequest::newBuilder().GET(), "/api");
    if (c.subject.empty()) {
        EXPECT_THROW(future.get(10s), std::exception);
        EXPECT_TRUE(api.journal().empty());
        // The client may see the refusal before the server's thread has counted it.
        auto until = std::chrono::steady_clock::now() + 10s;
        while (api.failedHandshakes() < 1 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        // Proves that the failure came from the handshake on the server's side and not from, say,
        // an unreachable port. The lower bound leaves room for a client that tries more than once.
        EXPECT_GE(api.failedHandshakes(), 1);
        return;
    }
    EXPECT_EQ(future.get(10s)->statusCode(), 200);
    auto exchanges = api.journal();
    ASSERT_EQ(exchanges.size(), 1u);
    // The subject is read from the certificate the server received, so it shows which identity was
    // presented. As the user has neither password nor token, no Authorization header may accompany
    // it.
    EXPECT_EQ(exchanges[0].clientSubject, c.subject);
    EXPECT_FALSE(exchanges[0].header("Authorization").has_value());
}

// Covers RSA and EC keys in their PKCS#1, SEC1 and PKCS#8 forms, both as files and inline. In the
// refused case the key must still match other-client.pem: a mismatched pair would already make
// connect() throw, as ClientKeyErrors shows, and the server would never get to refuse anything.
INSTANTIATE_TEST_SUITE_P(
    Forms, KubeClientCertificateTest,
    testing::Values(CertificateCase{"RsaPkcs1Files", "client-rsa.pem", "client-rsa-pkcs1.key",
                                    false, "CN=kelpforge-rsa-client"},
                    CertificateCase{"RsaPkcs8Data", "client-rsa.pem", "client-rsa-pkcs8.key", true,
                                    "CN=kelpforge-rsa-client"},
                    CertificateCase{"EcSec1Data", "client-ec.pem", "client-ec-sec1.key", true,
                                    "CN=kelpforge-ec-client"},
                    CertificateCase{"EcPkcs8Files", "client-ec.pem", "client-ec-pkcs8.key", false,
                                    "CN=kelpforge-ec-client"},
                    CertificateCase{"UnrelatedAuthorityIsRefused", "other-client.pem",
                                    "client-ec-sec1.key", true, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(KubeConnectionTest, InsecureClusterStillPresentsTheClientCertificate) {
    // Both sides are strict here: the server's certificate comes from an authority the client
    // doesn't know, and the server demands a client certificate. Skipping the check of the server
    // must not drop the client's own certificate along the way.
    ApiServer api(tlsServer("other-server.pem", "ca.pem"));
    auto client = connectInline(
        kubeconfig(server(api) + R"(, "insecure-skip-tls-verify": true)",
                   R"("client-certificate-data": ")" + base64File("client-ec.pem") +
                       R"(", "client-key-data": ")" + base64File("client-ec-pkcs8.key") + "\""));
    EXPECT_EQ(get(*client, "/api")->statusCode(), 200);
    EXPECT_EQ(api.journal().at(0).clientSubject, "CN=kelpforge-ec-client");
}

TEST_F(KubeConnectionTest, RequiredCertificateMissingFailsTheHandshake) {
    ApiServer api(tlsServer("server.pem", "ca.pem"));
    // A token is no substitute for the certificate, since the header would be sent only after the
    // handshake that fails here. The set-up itself succeeds because the client can't know yet what
    // the server will demand.
    auto client = connectInline(kubeconfig(server(api) + ", " + trustCa(), R"("token": "t")"));
    EXPECT_THROW(get(*client, "/api"), std::exception);
    EXPECT_TRUE(api.journal().empty());
}

TEST_F(KubeConnectionTest, ClientKeyErrors) {
    // The last value is left without its closing quote. Each use below starts its own text with
    // that quote before adding the key field, so the pieces must be joined exactly like this.
    std::string certificate = R"("client-certificate-data": ")" + base64File("client-ec.pem");
    // A key of another certificate.
    EXPECT_THROW(connectInline(kubeconfig(R"("server": "https://127.0.0.1:1")",
                                          certificate + R"(", "client-key-data": ")" +
                                              base64File("client-rsa-pkcs8.key") + "\"")),
                 util::InvalidStateError);
    registry_->close();
    // Key text without a key block: the masked error of the key reader, unchanged.
    EXPECT_EQ(errorOf<util::InvalidArgumentError>([&] {
                  connectInline(kubeconfig(R"("server": "https://127.0.0.1:1")",
                                           certificate + R"(", "client-key-data": ")" +
                                               base64File("client-ec.pem") + "\""));
              }),
              "Can't read the client-key-data of kube user 'u' in in-memory: Invalid key: ***");
    registry_->close();
    // The key is named as a file here, and a missing one gives a state error, the same type as a
    // key that doesn't belong to the certificate.
    EXPECT_THROW(connectInline(kubeconfig(R"("server": "https://127.0.0.1:1")",
                                          certificate + R"(", "client-key": "missing.key")")),
                 util::InvalidStateError);
}

// --- Authentication headers ------------------------------------------------------------------

struct AuthCase {
    std::string name;
    std::string user;                  // kubeconfig user fields
    std::optional<std::string> header; // the Authorization header the server sees
};

class KubeAuthTest : public KubeConnectionTest, public testing::WithParamInterface<AuthCase> {};

TEST_P(KubeAuthTest, SendsTheConfiguredCredentials) {
    const AuthCase& c = GetParam();
    ApiServer api(tlsServer("server.pem"));
    // Written for every case, though only the tokenFile case reads it. It lies beside the
    // kubeconfig, so "token.txt" resolves there, and the blanks and line break around the token
    // must not show up in the header.
    write("conf/token.txt", "  file-token \n");
    fs::path config = write("conf/config", kubeconfig(server(api) + ", " + trustCa(), c.user));
    auto client = connect({{"kubeconfig", config.string()}});
    ASSERT_EQ(get(*client, "/api/v1")->statusCode(), 200);
    auto exchange = api.journal().at(0);
    EXPECT_EQ(exchange.target(), "/api/v1");
    auto found = exchange.header("Authorization");
    if (c.header) {
        EXPECT_EQ(found, *c.header);
    } else {
        EXPECT_EQ(found, std::nullopt);
        EXPECT_TRUE(logged("No security found for Kuber client, this is an unusual setup"));
    }
    // One request must give exactly one event, and the event carries the full address: the base
    // address followed by the path that was passed in.
    ASSERT_EQ(recorder().count(), 1u);
    EXPECT_EQ(recorder().events[0].request->uri(), api.baseUrl() + "/api/v1");
}

// The cases fix an order: user name and password together win over a token, but a user name alone
// is ignored and the token is used. The password "pä:ss" contains a colon and a non-ASCII letter,
// which must go into the Basic value unchanged. client.pem is not written anywhere, yet the set-up
// succeeds, because a certificate without a key counts as no credentials.
INSTANTIATE_TEST_SUITE_P(
    Forms, KubeAuthTest,
    testing::Values(
        AuthCase{"Basic", R"("username": "me", "password": "pä:ss")",
                 "Basic " + Base64::encode("me:pä:ss")},
        AuthCase{"BasicWinsOverToken", R"("username": "me", "password": "pw", "token": "t")",
                 "Basic " + Base64::encode("me:pw")},
        AuthCase{"UsernameAloneIsNoBasic", R"("username": "me", "token": "t")", "Bearer t"},
        AuthCase{"Token", R"("token": "abc")", "Bearer abc"},
        AuthCase{"TokenFileRelativeToTheKubeconfig", R"("tokenFile": "token.txt")",
                 "Bearer file-token"},
        AuthCase{"CertificateWithoutKeyIsNothing", R"("client-certificate": "client.pem")",
                 std::nullopt},
        AuthCase{"Nothing", "", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST_F(KubeConnectionTest, MissingTokenFileFails) {
    // The set-up fails before anything is sent, so the host "h" need not exist. A missing token
    // file is an argument error, whereas a missing authority or key file is a state error.
    auto error = errorOf<util::InvalidArgumentError>(
        [&] { connectInline(kubeconfig(R"("server": "http://h")", R"("tokenFile": "nope")")); });
    EXPECT_NE(error.find("nope"), std::string::npos) << error;
}

// How a token reaches the header, or how it fails: never with the token in the message.
struct TokenCase {
    std::string name;
    std::string user;     // user fields; "@file" in them names the token file written first
    std::string fileText; // content of the token file
    std::string header;   // expected Authorization value; empty: the set-up fails
};

class KubeTokenTest : public KubeConnectionTest, public testing::WithParamInterface<TokenCase> {};

TEST_P(KubeTokenTest, TrimsAsKubectlAndNeverPrintsTheToken) {
    const auto& c = GetParam();
    std::string user = c.user;
    if (auto at = user.find("@file"); at != std::string::npos) {
        // Replaces the five characters of "@file" with the path of the file just written. The full
        // path is needed because a kubeconfig passed as text has no folder of its own to resolve
        // names against. Cases without the marker write no file.
        user.replace(at, 5, write("token", c.fileText).string());
    }
    std::string config = kubeconfig(R"("server": "http://h")", user);
    if (c.header.empty()) {
        // A refused token has to be traceable without being shown: the message names the user it
        // belongs to but not the token. The comparison with "no error" catches a set-up that went
        // through after all.
        auto error = errorOf<util::InvalidArgumentError>([&] { connectInline(config); });
        EXPECT_NE(error, "no error");
        EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << error;
        EXPECT_NE(error.find("kube user 'u'"), std::string::npos) << error;
        return;
    }
    auto client = connectInline(config);
    // Builds the request with its headers but doesn't send it, so the header can be checked
    // without a server.
    auto request = client->prepareRequest(http::HttpRequest::newBuilder().GET(), "/x");
    EXPECT_EQ(request.headers().firstValue("Authorization"), c.header);
}

// In the raw strings the \n is a JSON escape that becomes a line break when the kubeconfig is
// parsed, while in the file texts it is a real line break already. White space at the ends is cut
// off, but a break in the middle is refused, since a header value can't contain one.
INSTANTIATE_TEST_SUITE_P(
    Tokens, KubeTokenTest,
    testing::Values(
        TokenCase{"FileEndingInALineBreak", R"("tokenFile": "@file")", "s3cr3t\n", "Bearer s3cr3t"},
        TokenCase{"FileWithCrLf", R"("tokenFile": "@file")", "  s3cr3t\r\n", "Bearer s3cr3t"},
        TokenCase{"InlineEndingInALineBreak", R"("token": "s3cr3t\n")", "", "Bearer s3cr3t"},
        TokenCase{"LineBreakInsideIsRefused", R"("token": "s3c\nr3t")", "", ""},
        TokenCase{"FileWithTwoLinesIsRefused", R"("tokenFile": "@file")", "s3c\nr3t\n", ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(KubeConnectionTest, KubeconfigTextThatCannotBeReadIsNeverEchoed) {
    // Neither a file nor text with apiVersion: the message says so without the text.
    auto error = errorOf<util::InvalidArgumentError>([&] {
        connect({{"kubeconfig", "clusters:\n- name: c\n  token: s3cr3t\n"}});
    });
    EXPECT_NE(error.find("neither an existing file nor kubeconfig text"), std::string::npos)
        << error;
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << error;
}

TEST_F(KubeConnectionTest, CredentialsGoOnlyToTheApiServer) {
    ApiServer api(echoing());
    ApiServer elsewhere(echoing());
    auto client = connectInline(kubeconfig(server(api), R"("token": "secret")"));
    get(*client, api.baseUrl() + "/same");
    get(*client, elsewhere.baseUrl() + "/other");
    get(*client, "@127.0.0.1:" + std::to_string(elsewhere.port()) + "/tricky");
    EXPECT_EQ(api.journal().at(0).header("Authorization"), "Bearer secret");
    // The last one reads as user info in front of another host: it reaches that host without
    // the token (the transport makes Basic credentials of the user info itself).
    auto other = elsewhere.journal();
    ASSERT_EQ(other.size(), 2u);
    EXPECT_FALSE(other[0].header("Authorization").has_value());
    EXPECT_EQ(other[1].target(), "/tricky");
    EXPECT_NE(other[1].header("Authorization"), "Bearer secret");
    // A capitalised scheme is not absolute: it is appended to the base address.
    auto request = client->prepareRequest(http::HttpRequest::newBuilder().GET(), "HTTP://x/y");
    EXPECT_EQ(request.uri(), api.baseUrl() + "HTTP://x/y");
}

TEST_F(KubeConnectionTest, ExplicitTokenAndTimeout) {
    ApiServer api(echoing());
    // In explicit mode address and token come from the settings instead of a kubeconfig. The slash
    // added here must be gone from getBaseApi(), or "/api" would be appended after a second one.
    auto client = connect({{"kubeconfig", "explicit"},
                           {"kelpforge.kube.api", api.baseUrl() + "/"},
                           {"kelpforge.kube.token", "tok"},
                           {"kelpforge.kube.http.timeout", "1234"}});
    EXPECT_EQ(client->getBaseApi(), api.baseUrl());
    auto request = client->prepareRequest(http::HttpRequest::newBuilder().GET(), "/api");
    EXPECT_EQ(request.headers().firstValue("Authorization"), "Bearer tok");
    // The setting is a plain number of milliseconds that becomes the timeout of the prepared
    // request.
    EXPECT_EQ(request.timeout(), std::chrono::milliseconds(1234));
    EXPECT_EQ(get(*client, "/api")->statusCode(), 200);
}

TEST_F(KubeConnectionTest, ExplicitWithoutTokenSendsNoCredentials) {
    auto client = connect({{"kubeconfig", "explicit"},
                           {"kelpforge.kube.api", "http://127.0.0.1:1"},
                           {"kelpforge.kube.http.timeout", "0"}});
    // A timeout setting of 0 means that the request gets no timeout at all, not one that expires
    // at once.
    auto request = client->prepareRequest(http::HttpRequest::newBuilder().GET(), "/api");
    EXPECT_FALSE(request.headers().contains("Authorization"));
    EXPECT_FALSE(request.timeout());
    // Explicit mode still offers a loaded kubeconfig, made up from the settings: one cluster
    // called "default" with the configured address. Contexts, users and the current context are
    // absent rather than empty, so code that reads them must check first.
    const auto& loaded = client->getLoadedKubeConfig();
    ASSERT_TRUE(loaded.getClusters());
    ASSERT_EQ(loaded.getClusters()->size(), 1u);
    EXPECT_EQ(loaded.getClusters()->at(0).getName(), "default");
    EXPECT_EQ(loaded.getClusters()->at(0).getCluster()->getServer(), "http://127.0.0.1:1");
    EXPECT_FALSE(loaded.getContexts());
    EXPECT_FALSE(loaded.getUsers());
    EXPECT_FALSE(loaded.getCurrentContext());
}

TEST_F(KubeConnectionTest, BadUrlFailsBeforeSending) {
    auto client = connect({{"kubeconfig", "explicit"}, {"kelpforge.kube.api", "http://h"}});
    // The blank makes the address invalid, and execute() throws directly instead of returning a
    // failed future. No event is recorded because the request was never built.
    EXPECT_THROW(client->execute(http::HttpRequest::newBuilder().GET(), "/a path"),
                 util::InvalidArgumentError);
    EXPECT_EQ(recorder().count(), 0u);
}

TEST_F(KubeConnectionTest, AnyStatusCompletesARefusedConnectionFails) {
    ApiServer api(echoing([](const testsupport::apiserver::JournalEntry&) {
        return testsupport::apiserver::answer(500, {}, "boom");
    }));
    auto client = connect({{"kubeconfig", "explicit"}, {"kelpforge.kube.api", api.baseUrl()}});
    // A status of 500 is still a completed exchange: the future yields the response with its body,
    // and judging the status is left to the caller.
    auto response = get(*client, "/x");
    EXPECT_EQ(response->statusCode(), 500);
    EXPECT_EQ(response->body().text(), "boom");
    // A refused connection, in contrast, has no response to deliver. execute() still returns
    // normally and the error is thrown when the future is read.
    auto refused = client->execute(http::HttpRequest::newBuilder().GET(),
                                   "http://127.0.0.1:" + std::to_string(support::closedPort()));
    EXPECT_THROW(refused.get(10s), std::exception);
}

TEST_F(KubeConnectionTest, ContinuationsRunOnTheWorkerPool) {
    ApiServer api(echoing());
    auto client = connect({{"kubeconfig", "explicit"},
                           {"kelpforge.kube.api", api.baseUrl()},
                           {"kelpforge.httpclient.threads", "2"}});
    // The continuation returns the name of the thread it runs on. Only the prefix is compared,
    // because which thread of the pool takes the work is not fixed.
    auto thread = client->execute(http::HttpRequest::newBuilder().GET(), "/x")
                      .then([](const http::HttpResponsePtr&) { return util::ThreadName::get(); })
                      .get(10s);
    EXPECT_TRUE(thread.starts_with("io.tavoro.kelpforge.core.http.HttpClientProducer-")) << thread;
}

// --- Resolution --------------------------------------------------------------------------------

struct ResolutionCase {
    std::string name;
    std::string kubeconfig;
    std::map<std::string, std::string> settings;
    // Compared as a whole, down to the punctuation: the message about a missing current context
    // ends with a full stop, while the others don't.
    std::string error;
};

class KubeResolutionErrorTest : public KubeConnectionTest,
                                public testing::WithParamInterface<ResolutionCase> {};

TEST_P(KubeResolutionErrorTest, NamesWhatIsMissing) {
    const ResolutionCase& c = GetParam();
    // The expected errors arise while the connection is set up, so none of these cases needs a
    // server.
    EXPECT_EQ(errorOf<util::InvalidArgumentError>([&] { connectInline(c.kubeconfig, c.settings); }),
              c.error);
}

// The cases follow the lookup from context to cluster to user. Without a current context the name
// of the first cluster, "a", is used as the context name and then not found. A configured context
// replaces the file's "ctx". A context that names no user is reported as user 'null'. Two of the
// texts have no apiVersion and are still accepted as kubeconfig text.
INSTANTIATE_TEST_SUITE_P(
    Messages, KubeResolutionErrorTest,
    testing::Values(
        ResolutionCase{"NoContextNoCluster",
                       R"({"apiVersion": "v1"})",
                       {},
                       "No current context in in-memory, ensure to configure kube client please."},
        ResolutionCase{"FirstClusterNamesTheContext",
                       R"({"apiVersion": "v1", "clusters": [{"name": "a"}, {"name": "b"}]})",
                       {},
                       "No kube context 'a', ensure to configure kube client please"},
        ResolutionCase{"ConfiguredContextMissing",
                       kubeconfig("", ""),
                       {{"kelpforge.kube.context", "other"}},
                       "No kube context 'other', ensure to configure kube client please"},
        ResolutionCase{"ClusterMissing",
                       R"({"current-context": "x", "contexts": [
                           {"name": "x", "context": {"cluster": "gone", "user": "u"}}]})",
                       {},
                       "No kube cluster 'gone', ensure to configure kube client please"},
        ResolutionCase{"UserMissing",
                       R"({"current-context": "x", "clusters": [{"name": "c", "cluster": {}}],
                           "contexts": [{"name": "x", "context": {"cluster": "c"}}]})",
                       {},
                       "No kube user 'null', ensure to configure kube client please"}),
    [](const auto& info) { return info.param.name; });

TEST_F(KubeConnectionTest, FirstClusterBecomesTheContext) {
    // There is no current context, so the first cluster's name "a" is taken, and this time a
    // context of that name exists. It leads to cluster "a" and user "u". Cluster "b" has no
    // details, which does no harm as long as it isn't chosen.
    auto client = connectInline(R"({"apiVersion": "v1",
        "clusters": [{"name": "a", "cluster": {"server": "http://a:1"}}, {"name": "b"}],
        "contexts": [{"name": "a", "context": {"cluster": "a", "user": "u"}}],
        "users": [{"name": "u", "user": {}}]})");
    EXPECT_TRUE(logged("Using in memory kubeconfig"));
    EXPECT_TRUE(logged("Read kubeconfig from in-memory"));
    EXPECT_TRUE(logged("Will use kube context 'a'"));
    EXPECT_EQ(client->getBaseApi(), "http://a:1");
}

struct ServerCase {
    std::string name;
    std::string cluster; // cluster fields
    std::string user;    // user fields
    std::string baseApi;
};

class KubeServerAddressTest : public KubeConnectionTest,
                              public testing::WithParamInterface<ServerCase> {};

TEST_P(KubeServerAddressTest, Normalises) {
    const ServerCase& c = GetParam();
    // Every case gets the fallback address, so the cases with a server also show that the
    // kubeconfig wins over the setting.
    auto client = connectInline(kubeconfig(c.cluster, c.user),
                                {{"kelpforge.kube.api", "http://fallback:8080/"}});
    EXPECT_EQ(client->getBaseApi(), c.baseApi);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, KubeServerAddressTest,
    testing::Values(
        ServerCase{"Port443MeansHttps", R"("server": "10.0.0.1:443")", "", "https://10.0.0.1:443"},
        ServerCase{"OtherPortPlain", R"("server": "10.0.0.1:6443")", "", "http://10.0.0.1:6443"},
        ServerCase{"AuthorityDataMeansHttps", R"("server": "h:6443", )" + trustCa(), "",
                   "https://h:6443"},
        ServerCase{"AuthorityFileMeansHttps",
                   R"("server": "h:6443", "certificate-authority": ")" +
                       TlsFixtures::get().path("ca.pem").string() + "\"",
                   "", "https://h:6443"},
        ServerCase{"InsecureMeansHttps", R"("server": "h:6443", "insecure-skip-tls-verify": true)",
                   "", "https://h:6443"},
        ServerCase{"ClientCertificateMeansHttps", R"("server": "h:6443")",
                   R"("client-certificate": "c.pem")", "https://h:6443"},
        ServerCase{"OneTrailingSlashGoes", R"("server": "https://h:6443/")", "", "https://h:6443"},
        ServerCase{"OnlyOneSlashGoes", R"("server": "https://h:6443//")", "", "https://h:6443/"},
        ServerCase{"NoServerKeepsTheSetting", "", "", "http://fallback:8080"}),
    [](const auto& info) { return info.param.name; });

struct NamespaceCase {
    std::string name;
    std::string setting;
    std::string contextExtra;
    std::string expected;
};

class KubeNamespaceTest : public KubeConnectionTest,
                          public testing::WithParamInterface<NamespaceCase> {};

TEST_P(KubeNamespaceTest, ContextReplacesOnlyTheDefault) {
    const NamespaceCase& c = GetParam();
    auto client = connectInline(kubeconfig(R"("server": "http://h")", "", c.contextExtra),
                                {{"kelpforge.kube.namespace", c.setting}});
    EXPECT_EQ(client->getNamespace(), c.expected);
}

// The value "default" counts as not configured, so the namespace of the context replaces it, while
// "mine" is kept. Someone who sets "default" deliberately therefore still gets "team" from such a
// context.
INSTANTIATE_TEST_SUITE_P(
    Namespaces, KubeNamespaceTest,
    testing::Values(NamespaceCase{"ContextWins", "default", R"(, "namespace": "team")", "team"},
                    NamespaceCase{"SettingWins", "mine", R"(, "namespace": "team")", "mine"},
                    NamespaceCase{"NoContextNamespace", "default", "", "default"}),
    [](const auto& info) { return info.param.name; });

// --- Kubeconfig sources --------------------------------------------------------------------

TEST_F(KubeConnectionTest, InlineYaml) {
    // The first key is indented by one blank and the following ones are not, which is not valid
    // YAML as it stands. The text has to be trimmed before it is parsed, and the recognition as
    // inline text must cope with the leading line break.
    auto client = connectInline("\n apiVersion: v1\ncurrent-context: x\nclusters:\n"
                                "- name: c\n  cluster:\n    server: http://yaml:1\n"
                                "contexts:\n- name: x\n  context: {cluster: c, user: u}\n"
                                "users:\n- name: u\n  user: {token: t}\n  \n");
    EXPECT_EQ(client->getBaseApi(), "http://yaml:1");
    EXPECT_TRUE(logged("Read kubeconfig from in-memory"));
}

TEST_F(KubeConnectionTest, UnreadableKubeconfigTexts) {
    // Valid YAML that does not bind names the location.
    auto error = errorOf<util::InvalidStateError>(
        [&] { connectInline(R"({"apiVersion": "v1", "clusters": "none"})"); });
    EXPECT_TRUE(error.starts_with("Can't read 'in-memory': ")) << error;
    // Text that parses but has the wrong shape gives a state error, and text that doesn't parse
    // gives an argument error, so the two halves of this test expect different types.
    registry_->close();
    // Invalid YAML: the reader's own error, with the location.
    error = errorOf<util::InvalidArgumentError>([&] { connectInline("apiVersion: [v1"); });
    EXPECT_TRUE(error.starts_with("Can't read 'in-memory': Invalid YAML at line")) << error;
}

TEST_F(KubeConnectionTest, MissingKubeconfigFileIsAnError) {
    // A usable kubeconfig lies in the home folder, so the test would notice if the client quietly
    // fell back on it instead of reporting the file that was named.
    write(".kube/config", kubeconfig(R"("server": "http://home:1")", ""));
    std::string missing = (folder_ / "nope").string();
    auto error = errorOf<util::InvalidArgumentError>([&] { connect({{"kubeconfig", missing}}); });
    EXPECT_NE(error.find("'" + missing + "'"), std::string::npos) << error;
}

TEST_F(KubeConnectionTest, ColonListIsMergedTheFirstFileWinning) {
    // The first file names the current context and cluster c; the second adds user u, and its
    // own cluster c and current context lose.
    fs::path first = write("first", R"({"current-context": "ctx",
      "clusters": [{"name": "c", "cluster": {"server": "http://first:1"}}],
      "contexts": [{"name": "ctx", "context": {"cluster": "c", "user": "u"}}]})");
    fs::path second = write("second", R"({"current-context": "other",
      "clusters": [{"name": "c", "cluster": {"server": "http://second:1"}}],
      "users": [{"name": "u", "user": {"token": "from-second"}}]})");
    // A missing file within a list is skipped, although a missing file named alone is an error. It
    // doesn't appear in the logged location either. The remaining files are merged by entry name,
    // so cluster "c" exists once and keeps the address from the first file, while user "u" comes
    // from the second.
    auto client = connect({{"kubeconfig", (folder_ / "missing").string() + ":" + first.string() +
                                              ":" + second.string()}});
    EXPECT_EQ(client->getBaseApi(), "http://first:1");
    EXPECT_TRUE(logged("Read kubeconfig from " + first.string() + ":" + second.string()));
    auto request = client->prepareRequest(http::HttpRequest::newBuilder().GET(), "/x");
    EXPECT_EQ(request.headers().firstValue("Authorization"), "Bearer from-second");
    EXPECT_EQ(client->getLoadedKubeConfig().getClusters()->size(), 1u);
}

TEST_F(KubeConnectionTest, KubectlWrittenTwoFileKubeconfig) {
    // A non-zero status means that the shell couldn't run kubectl, in which case the test is
    // skipped instead of failing.
    if (std::system("kubectl version --client >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "kubectl is not installed";
    }
    ApiServer api(echoing());
    fs::path contexts = folder_ / "contexts";
    fs::path users = folder_ / "users";
    fs::create_directories(folder_ / "kubectl-home");
    std::string env = "HOME='" + (folder_ / "kubectl-home").string() + "' ";
    // An assignment in front of a shell command holds for that command only, so the HOME prefix is
    // repeated for each call. It keeps kubectl away from the real home folder.
    auto kubectl = [&](const fs::path& file) {
        return env + "kubectl --kubeconfig '" + file.string() + "' config ";
    };
    // Cluster, context and current context go into one file and the credentials into the other, so
    // neither is sufficient alone. The commands are chained with "&&", which makes the exit status
    // that of the first one to fail.
    std::string commands =
        kubectl(contexts) + "set-cluster lab --server=" + api.baseUrl() + " >/dev/null && " +
        kubectl(contexts) + "set-context lab --cluster=lab --user=lab-admin --namespace=team " +
        ">/dev/null && " + kubectl(contexts) + "use-context lab >/dev/null && " + kubectl(users) +
        "set-credentials lab-admin --token=kubectl-token >/dev/null";
    ASSERT_EQ(std::system(commands.c_str()), 0) << commands;
    auto client = connect({{"kubeconfig", contexts.string() + ":" + users.string()}});
    EXPECT_EQ(client->getNamespace(), "team");
    EXPECT_EQ(get(*client, "/api")->statusCode(), 200);
    EXPECT_EQ(api.journal().at(0).header("Authorization"), "Bearer kubectl-token");
}

TEST_F(KubeConnectionTest, UnsupportedEntriesOfTheChosenUserAndClusterAreNamedOnce) {
    auto client = connectInline(R"({"apiVersion": "v1", "current-context": "ctx",
      "clusters": [{"name": "c", "cluster": {"server": "http://h:1", "proxy-url": "http://p:3"}}],
      "contexts": [{"name": "ctx", "context": {"cluster": "c", "user": "u"}}],
      "users": [{"name": "u", "user": {"exec": {"command": "get-token"},
                                       "auth-provider": {"name": "gcp"}}},
                {"name": "unused", "user": {"exec": {"command": "x"}}}]})");
    std::vector<std::string> warnings;
    for (const auto& record : handler_->records()) {
        if (record.getLevel() == logging::Level::WARNING) {
            warnings.push_back(record.getMessage().value_or(""));
        }
    }
    // Two warnings are expected, first the user's and then the cluster's. Both unsupported entries
    // of user "u" share one message, and the user named "unused" causes none although it has an
    // "exec" entry, because the chosen context doesn't refer to it.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "Kube user 'u' uses 'exec', 'auth-provider', which kelpforge does not "
                           "support: it is ignored");
    EXPECT_EQ(warnings[1],
              "Kube cluster 'c' uses 'proxy-url', which kelpforge does not support: it is ignored");
}

TEST_F(KubeConnectionTest, AutoUsesTheHomeKubeconfig) {
    // create() points user.home at this folder, so the file lies where "auto" looks for it.
    fs::path home = write(".kube/config", kubeconfig(R"("server": "http://home:1")", ""));
    auto client = connect({{"kubeconfig", "auto"}});
    EXPECT_EQ(client->getBaseApi(), "http://home:1");
    EXPECT_TRUE(logged("Read kubeconfig from " + home.string()));
}

TEST_F(KubeConnectionTest, AutoWithUnresolvableHomeKubeconfigFails) {
    // The file can be read but names neither a context nor a cluster. A home kubeconfig that
    // exists must be usable; "auto" turns to the explicit settings only if there is none.
    write(".kube/config", R"({"apiVersion": "v1"})");
    EXPECT_THROW(connect({{"kubeconfig", "auto"}}), util::InvalidArgumentError);
}

// Commands that never reach the cluster (lint, process) create the client to ask whether it is
// verbose: the user's kubeconfig is read, and may fail, only at the first request, and a failed
// set-up is tried again rather than leaving a half-made connection.
TEST_F(KubeConnectionTest, TheKubeconfigIsReadAtTheFirstRequest) {
    fs::path home = write(".kube/config", "clusters: [oops\n");
    // Uses create() rather than connect(), because connect() would set up the connection and fail
    // on the broken file at once. Asking for the verbose and dry-run flags must not trigger that.
    auto client = create({{"kubeconfig", "auto"}, {"kelpforge.kube.verbose", "true"}});
    EXPECT_TRUE(client->isVerbose());
    EXPECT_FALSE(client->isDryRun());
    EXPECT_FALSE(logged("Read kubeconfig"));
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            (void)get(*client, "/api");
            ADD_FAILURE() << "the unreadable kubeconfig was used";
        } catch (const util::InvalidArgumentError& error) {
            // With a start position of 0, rfind() can match only at the beginning, so this checks
            // that the message starts with the location of the file.
            EXPECT_EQ(std::string(error.what()).rfind("Can't read '" + home.string() + "'", 0), 0u)
                << error.what();
        }
    }
}

TEST_F(KubeConnectionTest, AClientClosedBeforeItsFirstRequestSetsNothingUp) {
    auto client = create({{"kubeconfig", "explicit"}});
    // The shared pointer keeps the client object itself usable after the registry is closed. What
    // has to refuse is its delayed set-up, and the two calls below reach that by different ways,
    // one through a request and one through a getter.
    registry_->close();
    EXPECT_THROW((void)get(*client, "/api"), util::InvalidStateError);
    EXPECT_THROW((void)client->getNamespace(), util::InvalidStateError);
}

TEST_F(KubeConnectionTest, AutoWithoutHomeKubeconfigIsExplicit) {
    auto client = connect({{"kubeconfig", "auto"}, {"kelpforge.kube.api", "http://explicit:2/"}});
    EXPECT_EQ(client->getBaseApi(), "http://explicit:2");
    // The cluster name "default" is the mark of the made-up kubeconfig of explicit mode, which
    // shows that "auto" found no file and took the settings.
    EXPECT_EQ(client->getLoadedKubeConfig().getClusters()->at(0).getName(), "default");
    EXPECT_FALSE(logged("Read kubeconfig from " + (folder_ / ".kube/config").string()));
}

TEST_F(KubeConnectionTest, KubectlWrittenKubeconfig) {
    const auto& f = TlsFixtures::get();
    ApiServer api(tlsServer("server.pem", "ca.pem"));
    fs::path config = folder_ / "kubectl-config";
    write("pki/client.pem", f.read("client-rsa.pem"));
    write("pki/client.key", f.read("client-rsa-pkcs1.key"));
    std::string kubectl = "kubectl --kubeconfig '" + config.string() + "' config ";
    // Embedding applies only to the authority, which is stored as data, while the client
    // certificate and key stay references to files. The resulting kubeconfig thus mixes both
    // forms, and the server accepts the request only if each was read correctly.
    std::string commands =
        kubectl + "set-cluster lab --server=" + api.baseUrl() + " --certificate-authority='" +
        f.path("ca.pem").string() + "' --embed-certs=true && " + kubectl +
        "set-credentials lab-admin --client-certificate='" + (folder_ / "pki/client.pem").string() +
        "' --client-key='" + (folder_ / "pki/client.key").string() + "' && " + kubectl +
        "set-context lab --cluster=lab --user=lab-admin --namespace=team && " + kubectl +
        "use-context lab >/dev/null";
    ASSERT_EQ(std::system(commands.c_str()), 0) << commands;
    auto client = connect({{"kubeconfig", config.string()}});
    EXPECT_EQ(client->getNamespace(), "team");
    EXPECT_EQ(get(*client, "/api")->statusCode(), 200);
    EXPECT_EQ(api.journal().at(0).clientSubject, "CN=kelpforge-rsa-client");
}

// --- Proxy -------------------------------------------------------------------------------------

TEST_F(KubeConnectionTest, ProxyAnswersTheChallengeWithItsCredentials) {
    // The API server answers with a challenge of its own, so the client meets two: the proxy's,
    // which it must answer, and this one, which it must leave alone.
    ApiServer api(echoing([](const testsupport::apiserver::JournalEntry&) {
        return testsupport::apiserver::answer(401, {{"WWW-Authenticate", "Basic realm=\"api\""}},
                                              "");
    }));
    support::ProxyStandIn proxy("proxy-user", "proxy-secret");
    auto client = connect({{"kubeconfig", "explicit"},
                           {"kelpforge.kube.api", api.baseUrl()},
                           {"kelpforge.kube.proxy.host", "127.0.0.1"},
                           {"kelpforge.kube.proxy.port", std::to_string(proxy.port())},
                           {"kelpforge.kube.proxy.username", "proxy-user"},
                           {"kelpforge.kube.proxy.password", "proxy-secret"}});
    // The API server's own challenge is not answered with the proxy's credentials.
    EXPECT_EQ(get(*client, "/api")->statusCode(), 401);
    auto exchanges = api.journal();
    // A second exchange would mean that the client had repeated the request in reply to the 401.
    // The proxy's credentials must not arrive here under either header name, as they are meant for
    // the proxy alone.
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_FALSE(exchanges[0].header("Authorization").has_value());
    EXPECT_FALSE(exchanges[0].header("Proxy-Authorization").has_value());
    EXPECT_EQ(proxy.passed().size(), 1u);
    EXPECT_TRUE(logged("Using proxy '127.0.0.1:" + std::to_string(proxy.port()) + "'"));
    EXPECT_TRUE(logged("Using proxy username 'proxy-user'"));
    // The user name may be logged, as checked above, but the password must not appear in any
    // message.
    for (const auto& message : handler_->messages()) {
        EXPECT_EQ(message.find("proxy-secret"), std::string::npos) << message;
    }
}

TEST_F(KubeConnectionTest, ProxyTunnelsTls) {
    ApiServer api(tlsServer("server.pem"));
    support::ProxyStandIn proxy("u", "p");
    auto client = connectInline(kubeconfig(server(api) + ", " + trustCa(), R"("token": "t")"),
                                {{"kelpforge.kube.proxy.host", "127.0.0.1"},
                                 {"kelpforge.kube.proxy.port", std::to_string(proxy.port())},
                                 {"kelpforge.kube.proxy.username", "u"},
                                 {"kelpforge.kube.proxy.password", "p"}});
    EXPECT_EQ(get(*client, "/api")->statusCode(), 200);
    // For https the client asks the proxy for a tunnel to the API server's host and port. TLS then
    // runs inside it between client and API server, so the configured authority still decides
    // whether the server is accepted.
    ASSERT_EQ(proxy.passed().size(), 1u);
    EXPECT_TRUE(proxy.passed()[0].starts_with("CONNECT 127.0.0.1:" + std::to_string(api.port())));
}

TEST_F(KubeConnectionTest, ProxyWithoutPasswordSendsNoCredentials) {
    ApiServer api(echoing());
    support::ProxyStandIn proxy("u", "p");
    auto client = connect({{"kubeconfig", "explicit"},
                           {"kelpforge.kube.api", api.baseUrl()},
                           {"kelpforge.kube.proxy.host", "127.0.0.1"},
                           {"kelpforge.kube.proxy.port", std::to_string(proxy.port())},
                           {"kelpforge.kube.proxy.username", "u"}});
    // A user name without a password counts as no authentication, and this is logged during the
    // set-up. The proxy's 407 then comes back as an ordinary response, not as an exception.
    EXPECT_TRUE(logged("No proxy authentication"));
    EXPECT_EQ(get(*client, "/api")->statusCode(), 407);
    EXPECT_GE(proxy.challenges(), 1);
    EXPECT_TRUE(api.journal().empty());
}

// --- Decorator chain ------------------------------------------------------------------------

TEST_F(KubeConnectionTest, DryRunAnswersWithoutSendingAndLogs) {
    ApiServer api(echoing());
    auto client = connect({{"kubeconfig", "explicit"},
                           {"kelpforge.kube.api", api.baseUrl()},
                           {"kelpforge.kube.token", "s3cr3t"},
                           {"kelpforge.kube.dryRun", "true"}});
    auto response = client
                        ->execute(http::HttpRequest::newBuilder().POST(
                                      http::BodyPublishers::ofString("{\"kind\":\"Pod\"}")),
                                  "/api/v1/namespaces/default/pods")
                        .get(10s);
    EXPECT_EQ(response->statusCode(), 200);
    EXPECT_EQ(response->headers().firstValue("X-Dry-Run"), "true");
    EXPECT_EQ(response->body().text(), "{}");
    // The answer was made up by the client: nothing reached the server, and no event was fired
    // either. Observers therefore don't see requests of a dry run.
    EXPECT_TRUE(api.journal().empty());
    EXPECT_EQ(recorder().count(), 0u);
    auto messages = handler_->messages();
    // The assertion stops the test here if nothing was logged, since back() on an empty vector is
    // undefined. The request is logged although the verbose setting is off, and the token must be
    // missing from it.
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages.back().starts_with("Request succeeded:\ncurl")) << messages.back();
    EXPECT_EQ(messages.back().find("s3cr3t"), std::string::npos) << messages.back();
}

TEST_F(KubeConnectionTest, DryRunCanLetGetThrough) {
    ApiServer api(echoing());
    auto client = connect({{"kubeconfig", "explicit"},
                           {"kelpforge.kube.api", api.baseUrl()},
                           {"kelpforge.kube.dryRun", "true"},
                           {"kelpforge.kube.skipDryRunForGet", "true"}});
    // The client still reports a dry run, but a GET goes out as usual, reaches the server and
    // fires its event.
    EXPECT_EQ(get(*client, "/api")->statusCode(), 200);
    EXPECT_EQ(api.journal().size(), 1u);
    EXPECT_EQ(recorder().count(), 1u);
    EXPECT_TRUE(client->isDryRun());
    EXPECT_TRUE(client->isSkipDryRunForGet());
}

TEST_F(KubeConnectionTest, VerboseLogsEveryExchangeWithCredentialsMasked) {
    ApiServer api(echoing());
    auto client = connect({{"kubeconfig", "explicit"},
                           {"kelpforge.kube.api", api.baseUrl()},
                           {"kelpforge.kube.token", "s3cr3t"},
                           {"kelpforge.kube.verbose", "true"}});
    EXPECT_EQ(get(*client, "/api")->statusCode(), 200);
    EXPECT_EQ(recorder().count(), 1u);
    auto messages = handler_->messages();
    ASSERT_FALSE(messages.empty());
    const std::string& line = messages.back();
    EXPECT_TRUE(line.starts_with("Request succeeded:\ncurl")) << line;
    EXPECT_NE(line.find("Bearer ***"), std::string::npos) << line;
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    // The masking concerns the logged text alone. The request that is sent must keep the real
    // token, or the API server would receive "***".
    EXPECT_EQ(api.journal().at(0).header("Authorization"), "Bearer s3cr3t");
}

TEST_F(KubeConnectionTest, RateLimitingRetriesTooManyRequestsAndFiresEachAttempt) {
    // Declared before the server, so it outlives the handler that refers to it, and atomic because
    // the handler may run on the server's threads.
    std::atomic<int> calls{0};
    ApiServer api(echoing([&calls](const testsupport::apiserver::JournalEntry&) {
        // The increment returns the old value, so only the first call sees 0 and is turned away
        // with 429. Retry-After is 0 so that the retry doesn't hold up the test; the second call
        // gets 200.
        if (calls++ == 0) {
            return testsupport::apiserver::answer(429, {{"Retry-After", "0"}}, "");
        }
        return testsupport::apiserver::answer(200, {}, "{}");
    }));
    auto client = connect({{"kubeconfig", "explicit"},
                           {"kelpforge.kube.api", api.baseUrl()},
                           {"kelpforge.kube.rateLimiter.enabled", "true"}});
    EXPECT_EQ(get(*client, "/api")->statusCode(), 200);
    // The caller sees just the final 200, while server and recorder count two: the refused attempt
    // and its repetition. An observer must therefore expect several events for one call of
    // execute().
    EXPECT_EQ(api.journal().size(), 2u);
    EXPECT_EQ(recorder().count(), 2u);
}

// --- Event -----------------------------------------------------------------------------------

TEST(OnKubeRequestTest, ValueRecord) {
    // Builds a new request on each call, so a and b are equal only if their contents are compared.
    // a and c differ in nothing but the token, which means that header values take part in the
    // comparison.
    auto request = [](const std::string& token) {
        return http::HttpRequest::newBuilder("https://h/api")
            .GET()
            .setHeader("Authorization", "Bearer " + token)
            .build();
    };
    event::OnKubeRequest a{request("x"), std::nullopt, std::nullopt};
    event::OnKubeRequest b{request("x"), std::nullopt, std::nullopt};
    event::OnKubeRequest c{request("y"), std::nullopt, std::nullopt};
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hashCode(), b.hashCode());
    EXPECT_NE(a, c);
    EXPECT_TRUE(a.toString().starts_with("OnKubeRequest(request="));
    EXPECT_TRUE(a.toString().ends_with(", userRequest=null, userResponse=null)"));
    // Although the token counts for equality, it must not show up in the printed form. The empty
    // event below prints its missing request as null instead of failing on it.
    EXPECT_EQ(a.toString().find("Bearer"), std::string::npos);
    EXPECT_EQ(event::OnKubeRequest{}.toString(),
              "OnKubeRequest(request=null, userRequest=null, userResponse=null)");
}

} // namespace
} // namespace kelpforge::core::kube
