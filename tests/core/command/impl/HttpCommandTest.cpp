/*
 * Tests the http command on two levels: direct calls for the response dump and the completion
 * proposals, and runs of the built tool against a local ApiServer. For a run, the fixture writes a
 * kubeconfig that points at the server, and the test hands its path over as an option or through
 * KUBECONFIG. The outcome is then read from the exit status, the captured output and the server's
 * journal. The journal shows what was really sent, which the output cannot, as it masks the token.
 */
#include "core/command/impl/HttpCommand.hpp"
#include "ApiServer.hpp"
#include "Echo.hpp"
#include "core/service/Registry.hpp"
#include "support/LoopbackSockets.hpp"
#include "support/ProgramRunner.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace kelpforge::core::command::impl {
namespace {

namespace fs = std::filesystem;
using testsupport::apiserver::ApiServer;
using testsupport::apiserver::echoing;

// Names are sorted by byte value, so "B-First" (B is 66) precedes "a" (97). Values added under one
// name are joined in the order they were added. The first line is fixed: it reads HTTP/1.1 for an
// HTTP/2 response too and carries no status code.
TEST(HttpCommandDumpTest, SortsHeadersByNameAndEndsWithTheBody) {
    http::HttpHeaders headers;
    headers.add("b-second", "2");
    headers.add("B-First", "1");
    headers.add("a", "x");
    headers.add("a", "y");
    auto request = http::HttpRequest::newBuilder("http://h/api").GET().build();
    http::BasicHttpResponse response(200, headers, request, http::HttpVersion::HTTP_2,
                                     http::ResponseBody::ofText("{}"));
    EXPECT_EQ(HttpCommand::toHttpResponseDump(response),
              "HTTP/1.1\nB-First: 1\na: x, y\nb-second: 2\n{}");
    // Without headers and body the two line breaks remain: one after the first line, one after the
    // empty header part.
    http::BasicHttpResponse bare(204, {}, request, http::HttpVersion::HTTP_1_1, {});
    EXPECT_EQ(HttpCommand::toHttpResponseDump(bare), "HTTP/1.1\n\n");
}

TEST(HttpCommandCompletionTest, ProposesMethodsAndBooleans) {
    // An empty registry that was not started is enough, as completion looks nothing up in it.
    service::Registry registry(std::vector<service::Registration>{});
    HttpCommand command(registry);
    EXPECT_EQ(command.complete({}, "method"),
              (std::vector<std::string>{"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"}));
    EXPECT_EQ(command.complete({}, "payloadOnly"), (std::vector<std::string>{"false", "true"}));
    EXPECT_EQ(command.complete({}, "failOnError"), (std::vector<std::string>{"false", "true"}));
    // An option without a fixed set of values gives an empty list, not an error.
    EXPECT_TRUE(command.complete({}, "path").empty());
}

using ToolRun = support::ProgramRun;

// Runs the built tool as a user would, with a private home and no KUBECONFIG of the caller.
class HttpCommandRunTest : public testing::Test {
protected:
    // The file name is fixed, so a second call in one test replaces the first file. The token is
    // the text that the tests look for in the output to prove it was masked.
    fs::path kubeconfig(const std::string& server) {
        return runner_.write("kubeconfig.yaml",
                             "apiVersion: v1\nkind: Config\ncurrent-context: dev\n"
                             "clusters:\n- name: dev\n  cluster:\n    server: " +
                                 server +
                                 "\ncontexts:\n- name: dev\n  context: {cluster: dev, user: me}\n"
                                 "users:\n- name: me\n  user: {token: s3cr3t-t0ken}\n");
    }

    // The environment is given as shell-style assignments, such as `KUBECONFIG='/path'`.
    ToolRun run(const std::string& arguments, const std::string& environment = "") {
        return runner_.run(arguments, environment);
    }

    // GoogleTest builds a new fixture object for each test, so each one gets its own runner.
    support::ProgramRunner runner_{"http-command"};
};

// The curl line must show `Bearer ***` while the journal holds the real token: masking applies to
// the log and must not change the request. The Accept header comes from the defaults, as the
// command line sets none.
TEST_F(HttpCommandRunTest, VerboseRequestLogsTheMaskedCurlLineAndTheAnswer) {
    ApiServer api(echoing());
    ToolRun r = run("http --kubeconfig '" + kubeconfig(api.baseUrl()).string() +
                    "' --kelpforge.kube.verbose true --path /api/v1");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Both streams are searched together, so the check holds whichever one a message or a leaked
    // token lands on.
    std::string all = r.out + r.err;
    EXPECT_NE(all.find(R"({"method":"GET","path":"/api/v1","client":""})"), std::string::npos)
        << all;
    EXPECT_EQ(all.find("s3cr3t-t0ken"), std::string::npos) << all;
    EXPECT_NE(all.find("Request succeeded:\ncurl"), std::string::npos) << all;
    EXPECT_NE(all.find("Authorization: Bearer ***"), std::string::npos) << all;
    EXPECT_NE(all.find(api.baseUrl() + "/api/v1"), std::string::npos) << all;
    auto exchanges = api.journal();
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].header("Authorization"), "Bearer s3cr3t-t0ken");
    EXPECT_EQ(exchanges[0].header("Accept"), "application/json");
}

TEST_F(HttpCommandRunTest, ClosedPortFails) {
    // Nothing listens on the port, so the connection itself fails. This path logs the curl line as
    // well and must mask the token there too.
    ToolRun r =
        run("http --kubeconfig '" +
            kubeconfig("http://127.0.0.1:" + std::to_string(support::closedPort())).string() +
            "' --kelpforge.kube.verbose true");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Request failed:\ncurl"), std::string::npos) << r.err;
    EXPECT_EQ((r.out + r.err).find("s3cr3t-t0ken"), std::string::npos);
}

// A 404 makes the run fail by default, with the whole response in the message. With `--failOnError
// false` the same message is logged and the status is 0. Content-Length is 4 for "gone" and sorts
// between the two headers given here.
TEST_F(HttpCommandRunTest, ErrorStatusFailsOrIsLogged) {
    ApiServer api(echoing([](const testsupport::apiserver::JournalEntry&) {
        return testsupport::apiserver::answer(404, {{"X-B", "1"}, {"Content-Type", "text/plain"}},
                                              "gone");
    }));
    std::string config = kubeconfig(api.baseUrl()).string();
    ToolRun failing = run("http --kubeconfig '" + config + "' --path /nope");
    EXPECT_EQ(failing.status, 1);
    EXPECT_NE(failing.err.find("Invalid HTTP response for request GET /nope:\n\nHTTP/1.1\n"
                               "Content-Length: 4\nContent-Type: text/plain\nX-B: 1\ngone"),
              std::string::npos)
        << failing.err;
    ToolRun logged = run("http --kubeconfig '" + config + "' --path /nope --failOnError false");
    EXPECT_EQ(logged.status, 0) << logged.err;
    EXPECT_NE((logged.out + logged.err).find("Invalid HTTP response for request GET /nope:"),
              std::string::npos);
}

TEST_F(HttpCommandRunTest, BodyOnlyForPutPostAndPatch) {
    ApiServer api(echoing());
    std::string config = kubeconfig(api.baseUrl()).string();
    ASSERT_EQ(
        run("http --kubeconfig '" + config + "' --method POST --path /apis --payload '{\"a\":1}'")
            .status,
        0);
    // The method is compared with case and sent as typed: "post" is not POST, so the payload is
    // dropped. No path is given, so the request goes to the default `/api/`.
    ASSERT_EQ(run("http --kubeconfig '" + config + "' --method post --payload ignored").status, 0);
    // Empty headers replace the defaults, which is why the journal has no Content-Type for this
    // request.
    ASSERT_EQ(run("http --kubeconfig '" + config + "' --method GET --payload ignored --headers ''")
                  .status,
              0);
    // The broken escape stops the run before a request is sent, so the journal holds three
    // exchanges after four runs.
    ToolRun badHeaders = run("http --kubeconfig '" + config + "' --headers 'A: \\uZZZZ'");
    EXPECT_EQ(badHeaders.status, 1);
    EXPECT_NE(badHeaders.err.find("Invalid headers (kelpforge.http.headers)"), std::string::npos)
        << badHeaders.err;
    auto exchanges = api.journal();
    ASSERT_EQ(exchanges.size(), 3u);
    EXPECT_EQ(exchanges[0].method, "POST");
    EXPECT_EQ(exchanges[0].body, "{\"a\":1}");
    EXPECT_EQ(exchanges[0].header("Content-Type"), "application/json");
    EXPECT_EQ(exchanges[1].method, "post");
    EXPECT_EQ(exchanges[1].target(), "/api/");
    EXPECT_EQ(exchanges[1].body, "");
    EXPECT_EQ(exchanges[2].body, "");
    EXPECT_FALSE(exchanges[2].header("Content-Type").has_value());
}

TEST_F(HttpCommandRunTest, KubeconfigListFromTheEnvironment) {
    ApiServer api(echoing());
    // The list is separated by colons. Its first entry does not exist and must be skipped, not
    // reported; the run fails when no entry exists, as the second run shows.
    std::string list =
        (runner_.home() / "missing").string() + ":" + kubeconfig(api.baseUrl()).string();
    ToolRun found = run("http --path /from-env", "KUBECONFIG='" + list + "'");
    EXPECT_EQ(found.status, 0) << found.err;
    ASSERT_EQ(api.journal().size(), 1u);
    EXPECT_EQ(api.journal()[0].target(), "/from-env");
    std::string missing = (runner_.home() / "missing").string();
    ToolRun none = run("http", "KUBECONFIG='" + missing + "'");
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("No kubeconfig file found at '" + missing + "'"), std::string::npos)
        << none.err;
}

TEST_F(HttpCommandRunTest, KubeconfigTextThatCannotBeReadIsNotEchoed) {
    // The single quotes keep the line breaks inside one argument. The value is neither a file nor
    // readable kubeconfig text, and since it may hold credentials the error must describe it
    // without quoting it.
    ToolRun r = run("http --kubeconfig 'users:\n- name: u\n  token: s3cr3t'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("neither an existing file nor kubeconfig text"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos) << r.out;
}

TEST_F(HttpCommandRunTest, DryRunGetsTheMockAnswer) {
    ApiServer api(echoing());
    ToolRun r = run("http --kubeconfig '" + kubeconfig(api.baseUrl()).string() +
                    "' --kelpforge.kube.dryRun true --method DELETE --path /api/v1/x");
    EXPECT_EQ(r.status, 0) << r.err;
    // The server is up and reachable, so an empty journal proves that the DELETE was held back.
    EXPECT_TRUE(api.journal().empty());
    // The "] " is the end of the log prefix; the mock body `{}` follows it directly.
    EXPECT_NE(r.out.find("] {}\n"), std::string::npos) << r.out;
}

TEST_F(HttpCommandRunTest, WholeResponseWhenNotPayloadOnly) {
    ApiServer api(echoing([](const testsupport::apiserver::JournalEntry&) {
        return testsupport::apiserver::answer(200, {{"Zeta", "z"}, {"Alpha", "a"}}, "body");
    }));
    ToolRun r =
        run("http --kubeconfig '" + kubeconfig(api.baseUrl()).string() + "' --payloadOnly false");
    EXPECT_EQ(r.status, 0) << r.err;
    // Zeta is given first but printed last, as the dump sorts the headers. Content-Length is 4 for
    // "body".
    EXPECT_NE((r.out + r.err).find("HTTP/1.1\nAlpha: a\nContent-Length: 4\nZeta: z\nbody"),
              std::string::npos)
        << r.out << r.err;
}

} // namespace
} // namespace kelpforge::core::command::impl
