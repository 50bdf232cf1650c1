/*
 * Pins down the exact text that LoggingClient writes for requests and responses, and when it
 * writes it. The table and dump tests call the static formatters on messages built in memory. The
 * fixture tests send through a client that logs to a recording handler, over either the dry run or
 * real connections, and read the records once the result is in. Success is recorded at INFO with
 * request and answer, a failed exchange at SEVERE with the request and its error.
 */
#include "core/http/LoggingClient.hpp"
#include "core/http/DryRunClient.hpp"
#include "core/util/Errors.hpp"
#include "logging/Handler.hpp"
#include "support/LoopbackServer.hpp"
#include "support/RecordingLogHandler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

namespace kelpforge::core::http {
namespace {

using namespace std::chrono_literals;
using support::LoopbackServer;

class FailingPublisher : public BodyPublisher {
public:
    std::string read() const override { throw util::InvalidStateError("stream broken"); }
};

// Tells whether anything read the body. The counter is mutable because read() is const, and atomic
// because the read may happen on another thread.
class CountingPublisher : public BodyPublisher {
public:
    std::string read() const override {
        ++reads;
        return "{}";
    }
    mutable std::atomic<int> reads{0};
};

struct CurlCase {
    std::string name;
    // A function, so that the request is built inside the test and a builder that throws fails
    // that one case.
    std::function<HttpRequest()> request;
    std::string line;
};

class CurlLineTest : public ::testing::TestWithParam<CurlCase> {};

TEST_P(CurlLineTest, WritesTheRequestAsOneSafeCurlCommand) {
    EXPECT_EQ(GetParam().line, LoggingClient::toCurl(GetParam().request()));
}

const std::string kSecret = R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s"},)"
                            R"("data":{"k":"c2VjcmV0"},"stringData":{"p":"pw"},"type":"Opaque"})";

// The pattern is method, headers, URI and, if there is a body, -d. Headers are joined by blanks,
// so none at all leaves two blanks before the URI. The URI is quoted where it holds characters a
// shell would interpret, such as ? or &, and stands bare otherwise. The last argument names the
// tests, so case names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, CurlLineTest,
    ::testing::Values(
        CurlCase{"getWithBearerMasked",
                 [] {
                     // Accept is added last but printed first, since headers are sorted by name.
                     // The scheme stays readable and the credential after it is masked.
                     return HttpRequest::newBuilder("https://k8s:6443/api/v1/pods")
                         .header("Authorization", "Bearer abc.def")
                         .header("Accept", "application/json")
                         .build();
                 },
                 "curl -XGET -H 'Accept: application/json' -H 'Authorization: Bearer ***' "
                 "https://k8s:6443/api/v1/pods"},
        CurlCase{
            "userInformationInTheUriMasked",
            [] { return HttpRequest::newBuilder("https://admin:pw@k8s:6443/api?x=a@b").build(); },
            "curl -XGET  'https://***@k8s:6443/api?x=a@b'"},
        CurlCase{"originBoundHeadersMasked",
                 [] {
                     // Being origin-bound is enough for masking: X-Repository-Token is hidden
                     // here, while a plain header such as X-Q is printed in full.
                     return HttpRequest::newBuilder("https://repo/m2/a.pom")
                         .originBoundHeader("X-Repository-Token", "tok")
                         .originBoundHeader("Authorization", "Basic dXNlcg==")
                         .build();
                 },
                 "curl -XGET -H 'Authorization: Basic ***' -H 'X-Repository-Token: ***' "
                 "https://repo/m2/a.pom"},
        CurlCase{"noHeadersGivesTwoBlanks",
                 [] { return HttpRequest::newBuilder("http://h/x").build(); },
                 "curl -XGET  http://h/x"},
        CurlCase{"namesSortedIgnoringCaseValuesJoined",
                 [] {
                     // Values of a repeated name are joined in the order they were added, even
                     // with another header between them: 2 and 3 give "2, 3".
                     return HttpRequest::newBuilder("http://h/x")
                         .header("x-b", "2")
                         .header("X-a", "1")
                         .header("x-b", "3")
                         .build();
                 },
                 "curl -XGET -H 'X-a: 1' -H 'x-b: 2, 3' http://h/x"},
        CurlCase{"patchBodyQuotesTheQuote",
                 [] {
                     // A shell has no escape inside single quotes, so the quote becomes close,
                     // escaped quote, reopen: it's turns into it'\''s.
                     return HttpRequest::newBuilder("http://h/x")
                         .method("PATCH", BodyPublishers::ofString(R"({"a":"it's"})"))
                         .build();
                 },
                 R"(curl -XPATCH  http://h/x -d '{"a":"it'\''s"}')"},
        CurlCase{"headerValueQuoteQuoted",
                 [] { return HttpRequest::newBuilder("http://h/x").header("X-Q", "a'b").build(); },
                 R"(curl -XGET -H 'X-Q: a'\''b' http://h/x)"},
        CurlCase{"credentialWithoutSchemeFullyMasked",
                 [] {
                     // With no blank in the value there is no scheme to keep, so all of it is
                     // masked; the lower-case name matches too.
                     return HttpRequest::newBuilder("http://h/x")
                         .header("authorization", "opaque")
                         .build();
                 },
                 "curl -XGET -H 'authorization: ***' http://h/x"},
        CurlCase{"proxyCredentialsAndCookiesMasked",
                 [] {
                     return HttpRequest::newBuilder("http://h/x")
                         .header("Proxy-Authorization", "Basic dXNlcjpwdw==")
                         .header("Cookie", "session=42")
                         .build();
                 },
                 "curl -XGET -H 'Cookie: ***' -H 'Proxy-Authorization: Basic ***' http://h/x"},
        CurlCase{"bodiesUnchangedWithoutAMasker",
                 [] {
                     return HttpRequest::newBuilder("http://h/api/v1/namespaces/n/secrets")
                         .POST(BodyPublishers::ofString(kSecret))
                         .build();
                 },
                 "curl -XPOST  http://h/api/v1/namespaces/n/secrets -d '" + kSecret + "'"},
        CurlCase{"unreadableBody",
                 [] {
                     // The exception from read() must not escape toCurl; a ? takes the place of
                     // the body.
                     return HttpRequest::newBuilder("http://h/x")
                         .POST(std::make_shared<FailingPublisher>())
                         .build();
                 },
                 "curl -XPOST  http://h/x -d '?'"},
        CurlCase{"shellCharactersInUriQuoted",
                 [] { return HttpRequest::newBuilder("http://h/x?a=1&b=$(id)").build(); },
                 "curl -XGET  'http://h/x?a=1&b=$(id)'"},
        CurlCase{"nonAsciiUriPercentEncoded",
                 [] { return HttpRequest::newBuilder("http://h/caf\xC3\xA9").build(); },
                 "curl -XGET  http://h/caf%C3%A9"}),
    [](const ::testing::TestParamInfo<CurlCase>& info) { return info.param.name; });

HttpRequest anyRequest() {
    return HttpRequest::newBuilder("http://h/api/v1/namespaces/n/secrets/s").build();
}

TEST(ResponseDumpTest, WithoutHeadersThreeLineBreaksPrecedeTheBody) {
    BasicHttpResponse response(200, {}, anyRequest(), HttpVersion::HTTP_2,
                               ResponseBody::ofText("body"));
    // The version line ends with one break and the header block with two; an empty block leaves
    // all three together. The status code is not part of the dump.
    EXPECT_EQ("HTTP HTTP_2\n\n\nbody", LoggingClient::toResponse(response));
}

TEST(ResponseDumpTest, HeadersSortedCookiesMaskedAndTheBodyGoesThroughTheMasker) {
    // In the expected text b comes before Content-Type, so sorting ignores case; by byte value the
    // capital C would come first.
    HttpHeaders headers{
        {"set-cookie", "id=1"}, {"Content-Type", "application/json"}, {"b", "x"}, {"b", "y"}};
    BasicHttpResponse response(200, headers, anyRequest(), HttpVersion::HTTP_1_1,
                               ResponseBody::ofText("clear"));
    // Echoes both arguments, so the expected text proves that the masker got the request's URI and
    // that its result replaces the body.
    LoggingClient::BodyMasker masker = [](const std::string& uri, const std::string& body) {
        return uri + " " + body + " masked";
    };
    EXPECT_EQ("HTTP HTTP_1_1\nb: x, y\nContent-Type: application/json\nset-cookie: ***\n\n" +
                  anyRequest().uri() + " clear masked",
              LoggingClient::toResponse(response, masker));
}

class LoggingClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger->setLevel(logging::Level::INFO);
        logger->setUseParentHandlers(false);
        logger->addHandler(handler);
    }

    std::shared_ptr<logging::TavoroLogger> logger =
        std::make_shared<logging::TavoroLogger>("io.tavoro.kelpforge.core.kube.HttpKubeClient");
    std::shared_ptr<support::RecordingLogHandler> handler =
        std::make_shared<support::RecordingLogHandler>();
    // Destroyed after the client, so that no kept-alive connection holds the server up.
    LoopbackServer server;
    std::shared_ptr<HttpClient> platform = HttpClient::newBuilder().build();
};

TEST_F(LoggingClientTest, AMockedPostIsLoggedWithItsAnswer) {
    // The dry run answers the POST itself, so nothing needs to listen on port 1.
    LoggingClient client(logger, std::make_shared<DryRunClient>(platform, false));
    auto request = HttpRequest::newBuilder("http://127.0.0.1:1/api/v1/namespaces/n/configmaps")
                       .header("Content-Type", "application/json")
                       .POST(BodyPublishers::ofString("{\"kind\":\"ConfigMap\"}"))
                       .build();
    auto response = client.sendAsync(request, BodyHandlers::ofString()).get(5s);
    EXPECT_EQ(200, response->statusCode());
    // Read straight after get(), which requires the record to be written before the result
    // completes.
    auto records = handler->records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(logging::Level::INFO, records[0].getLevel());
    EXPECT_EQ("Request succeeded:\n"
              "curl -XPOST -H 'Content-Type: application/json' "
              "http://127.0.0.1:1/api/v1/namespaces/n/configmaps -d '{\"kind\":\"ConfigMap\"}'\n"
              "HTTP HTTP_1_1\nX-Dry-Run: true\n\n{}",
              records[0].getMessage().value_or(""));
}

TEST_F(LoggingClientTest, AFailedExchangeIsLoggedAtSevereAndFailsTheSameWay) {
    int port = 0;
    {
        // Borrows a port and frees it at the end of the block, so the later connection finds no
        // listener.
        LoopbackServer gone;
        port = gone.port();
    }
    LoggingClient client(logger, platform);
    auto request =
        HttpRequest::newBuilder("http://127.0.0.1:" + std::to_string(port) + "/x").build();
    auto future = client.sendAsync(request, BodyHandlers::ofString());
    EXPECT_THROW(future.get(5s), util::IoError);
    auto records = handler->records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(logging::Level::SEVERE, records[0].getLevel());
    EXPECT_EQ("Request failed:\n" + LoggingClient::toCurl(request),
              records[0].getMessage().value_or(""));
    // Logging must pass the error on as it is: a wrapped one would not compare equal.
    EXPECT_EQ(future.error(), records[0].getError());
}

TEST_F(LoggingClientTest, ASynchronousExchangeIsLoggedToo) {
    LoggingClient client(logger, platform);
    auto response =
        client.send(HttpRequest::newBuilder(server.url("/y")).build(), BodyHandlers::ofString());
    EXPECT_EQ("ok", response->body().text());
    auto records = handler->records();
    ASSERT_EQ(1u, records.size());
    // Just the start and the end are compared, since the response headers between them are the
    // server's own.
    EXPECT_TRUE(records[0].getMessage()->starts_with("Request succeeded:\ncurl -XGET  " +
                                                     server.url("/y") + "\nHTTP HTTP_1_1\n"));
    EXPECT_TRUE(records[0].getMessage()->ends_with("\n\nok"));
}

TEST_F(LoggingClientTest, WithInfoDisabledNothingIsBuiltOrRead) {
    logger->setLevel(logging::Level::WARNING);
    auto publisher = std::make_shared<CountingPublisher>();
    LoggingClient client(logger, std::make_shared<DryRunClient>(platform, false));
    auto request = HttpRequest::newBuilder("http://127.0.0.1:1/x").POST(publisher).build();
    EXPECT_EQ(200, client.sendAsync(request, BodyHandlers::ofString()).get(5s)->statusCode());
    // Success is logged at INFO, so the level has to be checked before the command is built;
    // building it would read the body.
    EXPECT_EQ(0, publisher->reads.load());
    EXPECT_TRUE(handler->records().empty());
}

TEST_F(LoggingClientTest, ABodyThatCannotBeMadeFailsTheResultAfterTheExchange) {
    LoggingClient client(logger, std::make_shared<DryRunClient>(platform, false));
    auto request = HttpRequest::newBuilder("http://127.0.0.1:1/x").DELETE().build();
    // The mocked exchange succeeds and the failure comes later, when the body handler cannot write
    // into a missing directory.
    auto future = client.sendAsync(request, BodyHandlers::ofFile("/nonexistent-dir/out.json"));
    EXPECT_THROW(future.get(5s), util::InvalidStateError);
    EXPECT_THROW(client.send(request, BodyHandlers::ofFile("/nonexistent-dir/out.json")),
                 util::InvalidStateError);
    auto records = handler->records();
    ASSERT_EQ(1u, records.size()); // only the synchronous form records the failure
    EXPECT_EQ(logging::Level::SEVERE, records[0].getLevel());
}

} // namespace
} // namespace kelpforge::core::http
