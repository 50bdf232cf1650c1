/*
 * Checks the client's TLS settings and its handling of redirects against loopback servers. The
 * certificates are made on first use and shared by the tests; a TLS test starts a server with one
 * of them and builds a client whose trust settings should accept or refuse it, a refusal showing
 * up as an error. The redirect tests let one answer point to another address, then look at the
 * final response and at what the servers recorded. Two tables hold the rules: one for when a
 * redirect is followed, one for what happens to method and body.
 */
#include "core/http/HttpClient.hpp"
#include "core/lang/ThreadPool.hpp"
#include "core/util/Errors.hpp"
#include "support/LoopbackServer.hpp"
#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace kelpforge::core::http {
namespace {

using namespace std::chrono_literals;
using support::LoopbackServer;
using support::TestPki;
using R = HttpClient::Redirect;

// Certificates shared by the suites below, made once.
struct Pki {
    // Has to stay the first member: `directory` is initialised from it, and the certificate files
    // live in it as long as this object exists.
    support::TemporaryFolder temporary{"http-pki"};
    std::filesystem::path directory = temporary.path();
    std::unique_ptr<TestPki> ca;
    // Signs none of the certificates below. Tests use it as a valid authority that did not issue
    // the server's certificate.
    std::unique_ptr<TestPki> otherCa;
    TestPki::Issued server;
    TestPki::Issued wrongName;
    TestPki::Issued client;

    // The local static is built on the first call, once even if several threads ask, and lives
    // until the program ends.
    static Pki& get() {
        static Pki pki;
        return pki;
    }

private:
    Pki() {
        ca = std::make_unique<TestPki>(directory / "ca");
        otherCa = std::make_unique<TestPki>(directory / "other");
        server = ca->issue("server");
        // Signed by the same authority as `server` but made out to a host the tests do not use, so
        // only the name check can object to it.
        wrongName = ca->issue("wrong", "DNS:wrong.example");
        client = ca->issue("client", "", true);
    }
};

std::string caPem() {
    return TestPki::readFile(Pki::get().ca->caCertificate());
}

// Giving `clientCa` makes the server demand a client certificate; without it any client may
// connect.
LoopbackServer::Options tlsOptions(const TestPki::Issued& issued,
                                   std::optional<std::filesystem::path> clientCa = std::nullopt) {
    LoopbackServer::Options options;
    options.tls = LoopbackServer::Tls{issued.certificate, issued.privateKey, clientCa};
    return options;
}

// Settings that a caller does not name keep the defaults of `TlsSettings`. Redirects are off
// unless asked for, so a TLS test sees the first answer.
std::shared_ptr<HttpClient> tlsClient(TlsSettings tls, R redirect = R::NEVER) {
    return HttpClient::newBuilder().tls(std::move(tls)).followRedirects(redirect).build();
}

// This is also the control for the refusals below: the same server setup works once the right
// authority is given.
TEST(CurlTlsTest, TrustsTheGivenCertificateAuthority) {
    LoopbackServer server(tlsOptions(Pki::get().server));
    auto response = tlsClient({.caPem = caPem()})
                        ->send(HttpRequest::newBuilder(server.url("/secure")).build(),
                               BodyHandlers::ofString());
    EXPECT_EQ(200, response->statusCode());
    EXPECT_EQ("ok", response->body().text());
}

TEST(CurlTlsTest, RefusesAServerOfAnotherAuthority) {
    LoopbackServer server(tlsOptions(Pki::get().server));
    auto other = TestPki::readFile(Pki::get().otherCa->caCertificate());
    // Only the trusted authority differs from the test above, so the error comes from the chain
    // check.
    EXPECT_THROW(
        tlsClient({.caPem = other})
            ->send(HttpRequest::newBuilder(server.url("/")).build(), BodyHandlers::ofString()),
        util::IoError);
}

TEST(CurlTlsTest, AnUncheckedChainStillChecksTheHostName) {
    LoopbackServer server(tlsOptions(Pki::get().wrongName));
    auto other = TestPki::readFile(Pki::get().otherCa->caCertificate());
    auto request = HttpRequest::newBuilder(server.url("/")).build();
    // The chain is not checked here, so the wrong authority no longer matters and the error has to
    // come from the host name.
    EXPECT_THROW(
        tlsClient({.caPem = other, .verifyPeer = false})->send(request, BodyHandlers::ofString()),
        util::IoError);
    // The same request passes once the name check is off too, which shows that the name was the
    // only obstacle left.
    auto response = tlsClient({.caPem = other, .verifyPeer = false, .verifyHost = false})
                        ->send(request, BodyHandlers::ofString());
    EXPECT_EQ(200, response->statusCode());
}

TEST(CurlTlsTest, PresentsTheClientCertificateFromPemOrKeyObject) {
    const auto& pki = Pki::get();
    LoopbackServer server(tlsOptions(pki.server, pki.ca->caCertificate()));
    auto request = HttpRequest::newBuilder(server.url("/")).build();
    auto certificate = TestPki::readFile(pki.client.certificate);
    auto keyPem = TestPki::readFile(pki.client.privateKey);

    // Without this failure the two successes below would prove little, since a server that asks
    // for no certificate would accept those clients as well.
    EXPECT_THROW(tlsClient({.caPem = caPem()})->send(request, BodyHandlers::ofString()),
                 util::IoError);
    auto withPem =
        tlsClient({.caPem = caPem(), .clientCertificatePem = certificate, .clientKeyPem = keyPem});
    EXPECT_EQ(200, withPem->send(request, BodyHandlers::ofString())->statusCode());

    // The memory BIO reads straight from the buffer of `keyPem` and makes no copy, so the string
    // has to outlive the parsing.
    BIO* bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    // The shared pointer releases the key through `EVP_PKEY_free`. Parsing returns null on
    // failure, which the assertion below catches before the key is used.
    std::shared_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr),
                                  EVP_PKEY_free);
    BIO_free(bio);
    ASSERT_TRUE(key);
    auto withKey =
        tlsClient({.caPem = caPem(), .clientCertificatePem = certificate, .clientKey = key});
    EXPECT_EQ(200, withKey->send(request, BodyHandlers::ofString())->statusCode());
}

// No server is started: the error comes from building the client, and as an invalid argument
// instead of an I/O error.
TEST(CurlTlsTest, ACertificateWithoutKeyIsRefusedAtBuild) {
    auto certificate = TestPki::readFile(Pki::get().client.certificate);
    EXPECT_THROW(tlsClient({.clientCertificatePem = certificate}), util::InvalidArgumentError);
}

// Redirect policies: from which server to which, and whether the redirect is followed.
struct RedirectCase {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters,
    // digits or underscores.
    std::string name;
    R policy;
    bool fromTls;
    bool toTls;
    bool followed;
};

class RedirectPolicyTest : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectPolicyTest, FollowsAsThePolicySays) {
    const auto& c = GetParam();
    // All four servers start in each case, and the row then picks one origin and one target by
    // reference.
    LoopbackServer plainTarget;
    LoopbackServer tlsTarget(tlsOptions(Pki::get().server));
    LoopbackServer plainOrigin;
    LoopbackServer tlsOrigin(tlsOptions(Pki::get().server));
    auto& origin = c.fromTls ? tlsOrigin : plainOrigin;
    auto& target = c.toTls ? tlsTarget : plainTarget;
    std::string location = target.url("/landed");
    // Captures the address by value, so the handler depends on no local variable of the test. The
    // bodies `moved` and `arrived` tell the two servers apart.
    origin.handle([location](const LoopbackServer::Request&) {
        return LoopbackServer::Answer{302, {{"Location", location}}, "moved"};
    });
    target.handle([](const LoopbackServer::Request&) {
        return LoopbackServer::Answer{200, {}, "arrived"};
    });

    auto response =
        tlsClient({.caPem = caPem()}, c.policy)
            ->send(HttpRequest::newBuilder(origin.url("/start")).build(), BodyHandlers::ofString());

    if (c.followed) {
        EXPECT_EQ(200, response->statusCode());
        EXPECT_EQ("arrived", response->body().text());
        // The response reports the address it finally came from, not the one the caller asked for.
        EXPECT_EQ(location, response->uri());
    } else {
        // A redirect that is not followed is no error: the caller gets the 302 itself with its
        // body, and the target is never contacted.
        EXPECT_EQ(302, response->statusCode());
        EXPECT_EQ("moved", response->body().text());
        EXPECT_EQ(0u, target.requestCount());
    }
}

// `NORMAL` differs from `ALWAYS` in one direction: it does not step down from TLS to plain HTTP.
// The row `normalHttpsToHttp` therefore ends with the 302, while `alwaysHttpsToHttp` arrives at
// the target.
INSTANTIATE_TEST_SUITE_P(
    Table, RedirectPolicyTest,
    ::testing::Values(RedirectCase{"neverHttpToHttp", R::NEVER, false, false, false},
                      RedirectCase{"neverHttpsToHttps", R::NEVER, true, true, false},
                      RedirectCase{"alwaysHttpToHttp", R::ALWAYS, false, false, true},
                      RedirectCase{"alwaysHttpsToHttp", R::ALWAYS, true, false, true},
                      RedirectCase{"alwaysHttpToHttps", R::ALWAYS, false, true, true},
                      RedirectCase{"normalHttpToHttp", R::NORMAL, false, false, true},
                      RedirectCase{"normalHttpToHttps", R::NORMAL, false, true, true},
                      RedirectCase{"normalHttpsToHttps", R::NORMAL, true, true, true},
                      RedirectCase{"normalHttpsToHttp", R::NORMAL, true, false, false}),
    [](const ::testing::TestParamInfo<RedirectCase>& info) { return info.param.name; });

// What a followed redirect sends: method and body by status, credentials by origin.
struct RewriteCase {
    std::string name;
    int status;
    std::string method;
    std::string expectedMethod;
    bool bodyKept;
};

class RedirectRewriteTest : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(RedirectRewriteTest, ChangesMethodAndBodyAsTheStatusSays) {
    const auto& c = GetParam();
    LoopbackServer server;
    // Only the first request gets this answer; the next one falls back to the server's default
    // 200. The relative location also makes the client resolve it against the first URL.
    server.enqueue({c.status, {{"Location", "/next"}}, ""});
    auto client = HttpClient::newBuilder().followRedirects(R::ALWAYS).build();
    auto request = HttpRequest::newBuilder(server.url("/first"))
                       .method(c.method, BodyPublishers::ofString("payload"))
                       .build();
    auto response = client->send(request, BodyHandlers::ofString());
    EXPECT_EQ(200, response->statusCode());
    auto seen = server.requests();
    // Asserts the count before indexing: entry 0 is the original request, entry 1 the redirected
    // one.
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("/next", seen[1].path);
    EXPECT_EQ(c.expectedMethod, seen[1].method);
    EXPECT_EQ(c.bodyKept ? "payload" : "", seen[1].body);
    // The response carries the request that was sent last. In `foundAfterPost` the caller built a
    // POST, but GET is reported here.
    EXPECT_EQ(c.expectedMethod, response->request().method());
}

// 303 turns the PUT into a GET without a body. 301 and 302 do that to a POST, while a PUT after
// 302 stays a PUT with its body. 307 and 308 keep both method and body.
INSTANTIATE_TEST_SUITE_P(
    Table, RedirectRewriteTest,
    ::testing::Values(RewriteCase{"seeOtherAfterPut", 303, "PUT", "GET", false},
                      RewriteCase{"foundAfterPost", 302, "POST", "GET", false},
                      RewriteCase{"movedAfterPost", 301, "POST", "GET", false},
                      RewriteCase{"foundAfterPut", 302, "PUT", "PUT", true},
                      RewriteCase{"temporaryAfterPost", 307, "POST", "POST", true},
                      RewriteCase{"permanentAfterPatch", 308, "PATCH", "PATCH", true}),
    [](const ::testing::TestParamInfo<RewriteCase>& info) { return info.param.name; });

TEST(RedirectTest, CredentialsDoNotFollowToAnotherOrigin) {
    LoopbackServer elsewhere;
    LoopbackServer origin;
    // Sets up two hops: `/` leads to `/same` on this server, and `/same` leads to `/other` on the
    // second one.
    origin.enqueue({302, {{"Location", "/same"}}, ""});
    origin.enqueue({302, {{"Location", elsewhere.url("/other")}}, ""});
    auto client = HttpClient::newBuilder().followRedirects(R::ALWAYS).build();
    auto request = HttpRequest::newBuilder(origin.url("/"))
                       .header("Authorization", "Bearer token")
                       .header("Cookie", "session=1")
                       .build();
    EXPECT_EQ(200, client->send(request, BodyHandlers::ofString())->statusCode());
    // Entry 1 is `/same`. The origin has not changed there, so the credentials have to be sent
    // again.
    EXPECT_EQ("Bearer token", origin.requests().at(1).header("Authorization").value_or(""));
    // The second server is reached on a port of its own, and that is enough to make it another
    // origin.
    auto other = elsewhere.requests().at(0);
    EXPECT_FALSE(other.header("Authorization").has_value());
    EXPECT_FALSE(other.header("Cookie").has_value());
}

TEST(RedirectTest, ALoopEndsWithAnIoError) {
    LoopbackServer server;
    // Each path redirects again, so the test ends only because the client limits the number of
    // hops. Reaching that limit is an error, not a final 302.
    server.handle([](const LoopbackServer::Request&) {
        return LoopbackServer::Answer{302, {{"Location", "/again"}}, ""};
    });
    auto client = HttpClient::newBuilder().followRedirects(R::ALWAYS).build();
    EXPECT_THROW(
        client->send(HttpRequest::newBuilder(server.url("/")).build(), BodyHandlers::ofString()),
        util::IoError);
}

} // namespace
} // namespace kelpforge::core::http
