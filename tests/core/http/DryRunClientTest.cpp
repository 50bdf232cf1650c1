/*
 * Checks a client wrapper that answers requests itself with a fixed response, and hands a GET to
 * the wrapped client only when told to. Each table row runs through both the synchronous and the
 * asynchronous send, and one shared method judges the outcome. The wrapped client is a fake that
 * records the methods it receives, so a test can tell that a mocked request never got there.
 * Separate tests cover how the mocked body passes through the caller's handler and what happens
 * when the executor has stopped.
 */
#include "core/http/DryRunClient.hpp"
#include "core/lang/ThreadPool.hpp"
#include "core/util/Errors.hpp"
#include "core/util/ThreadName.hpp"
#include "support/FakeHttpClient.hpp"
#include "support/LoopbackServer.hpp"
#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace kelpforge::core::http {
namespace {

using namespace std::chrono_literals;
using support::LoopbackServer;

struct DryRunCase {
    std::string name;
    std::string method;
    // When true, GET requests go to the wrapped client; other methods are mocked all the same.
    bool skipGet;
    bool sentForReal;
};

class DryRunClientTest : public ::testing::TestWithParam<DryRunCase> {
protected:
    // A single thread, so that one blocked task holds back everything behind it and the thread's
    // name is predictable. It is declared before `platform`, whose initialiser uses it.
    std::shared_ptr<lang::ThreadPool> pool = std::make_shared<lang::ThreadPool>(1, "dry-run-");
    // The transport answers 299 "sent": a mocked answer is told apart from a sent one.
    std::shared_ptr<support::FakeHttpClient> platform = [this] {
        auto fake = std::make_shared<support::FakeHttpClient>(pool);
        fake->answerAlways({299, {}, "sent"});
        return fake;
    }();

    HttpRequest request() const {
        const auto& method = GetParam().method;
        // A null publisher means a request without a body. Both spellings of GET are listed
        // because the comparison here is case-sensitive.
        auto body = method == "GET" || method == "get" || method == "DELETE"
                        ? nullptr
                        : BodyPublishers::ofString("{\"a\":1}");
        // Nothing connects to this address: the answer comes from the mock or from the fake.
        return HttpRequest::newBuilder("http://127.0.0.1:1/api/things")
            .method(method, body)
            .build();
    }

    void expectAnswer(const HttpResponsePtr& response, const HttpRequest& sent) {
        if (GetParam().sentForReal) {
            EXPECT_EQ(299, response->statusCode());
            // Exactly one request reached the fake, with the method spelled as the caller wrote
            // it.
            EXPECT_EQ(std::vector<std::string>{sent.method()}, platform->methods());
            return;
        }
        EXPECT_EQ(200, response->statusCode());
        EXPECT_EQ("true", response->headers().firstValue("x-dry-run").value_or(""));
        // The marker is the mock's only header, so adding another one breaks this check.
        EXPECT_EQ(1u, response->headers().map().size());
        EXPECT_EQ("{}", response->body().text());
        EXPECT_EQ(HttpVersion::HTTP_1_1, response->version());
        EXPECT_EQ(sent.uri(), response->uri());
        EXPECT_EQ(sent.method(), response->request().method());
        EXPECT_EQ("(" + sent.method() + " " + sent.uri() + ") 200", response->toString());
        EXPECT_TRUE(platform->methods().empty());
    }
};

TEST_P(DryRunClientTest, SynchronousSendMocksOrPassesThrough) {
    DryRunClient client(platform, GetParam().skipGet);
    auto sent = request();
    expectAnswer(client.send(sent, BodyHandlers::ofString()), sent);
}

TEST_P(DryRunClientTest, AsynchronousSendMocksOnTheExecutorOrPassesThrough) {
    DryRunClient client(platform, GetParam().skipGet);
    auto sent = request();
    // The pool's only thread waits until the continuation is attached: otherwise a quick mock
    // completes first and the continuation runs on this thread instead.
    lang::Promise<lang::Unit> attached;
    // The wait is limited to 5 s, so a test that fails early cannot block the pool's thread for
    // good.
    pool->execute([gate = attached.future()] { gate.wait(5s); });
    std::string thread;
    auto future =
        client.sendAsync(sent, BodyHandlers::ofString()).then([&](const HttpResponsePtr& r) {
            thread = util::ThreadName::get();
            return r;
        });
    // Releases the pool's thread only now that the continuation is in place, so the mock completes
    // there and runs the continuation on it.
    attached.complete({});
    auto response = future.get(5s);
    expectAnswer(response, sent);
    // Checked for mocks only: for a request passed through, the wrapped client decides where it
    // completes.
    if (!GetParam().sentForReal) {
        EXPECT_EQ("dry-run-1", thread);
    }
}

// The row with `get` shows that the wrapper ignores the case of the method when it looks for GET.
INSTANTIATE_TEST_SUITE_P(Table, DryRunClientTest,
                         ::testing::Values(DryRunCase{"getMocked", "GET", false, false},
                                           DryRunCase{"postMocked", "POST", false, false},
                                           DryRunCase{"patchMocked", "PATCH", false, false},
                                           DryRunCase{"putMocked", "PUT", false, false},
                                           DryRunCase{"deleteMocked", "DELETE", false, false},
                                           DryRunCase{"getPassesThrough", "GET", true, true},
                                           DryRunCase{"lowerCaseGetPassesThrough", "get", true,
                                                      true},
                                           DryRunCase{"postStillMocked", "POST", true, false}),
                         [](const auto& info) { return info.param.name; });

TEST(DryRunMockTest, TheBodyGoesThroughTheCallersHandlerOnEveryRead) {
    auto platform = HttpClient::newBuilder().build();
    DryRunClient client(platform, false);
    auto request = HttpRequest::newBuilder("http://127.0.0.1:1/x").POST(nullptr).build();

    auto text = client.send(request, BodyHandlers::ofString());
    EXPECT_EQ("{}", text->body().text());
    // The second read is deliberate: reading the body must not use it up.
    EXPECT_EQ("{}", text->body().text());

    auto discarded = client.send(request, BodyHandlers::discarding());
    EXPECT_EQ(ResponseBody::Kind::None, discarded->body().kind());

    support::TemporaryFolder folder("dry-run-body");
    auto path = folder.path() / "body.json";
    auto file = client.send(request, BodyHandlers::ofFile(path));
    EXPECT_EQ(path, file->body().file());
    EXPECT_EQ("{}", support::TemporaryFolder::read(path));

    // The directory does not exist, so the file cannot be written. Sending still succeeds, and the
    // error appears only when the body is asked for.
    auto unwritable = client.send(request, BodyHandlers::ofFile("/nonexistent-dir/body.json"));
    EXPECT_THROW(unwritable->body(), util::InvalidStateError);
}

TEST(DryRunMockTest, AStoppedExecutorCompletesTheMockOnTheCallingThread) {
    auto pool = std::make_shared<lang::ThreadPool>(1, "stopped-");
    pool->shutdownNow();
    DryRunClient client(HttpClient::newBuilder().executor(pool).build(), false);
    auto future = client.sendAsync(HttpRequest::newBuilder("http://127.0.0.1:1/x").DELETE().build(),
                                   BodyHandlers::ofString());
    // Checked without waiting: an executor that takes no more tasks must not leave the future
    // pending.
    ASSERT_TRUE(future.isDone());
    EXPECT_EQ(200, future.get()->statusCode());
}

} // namespace
} // namespace kelpforge::core::http
