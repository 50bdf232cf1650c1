/*
 * Drives the HTTP client against loopback servers inside the test process and checks what reaches
 * the server, what comes back, which thread completes an exchange and how failures surface. The
 * fixture shares a small executor and a server that records its requests, so a typical test sets a
 * handler, sends, then compares the response with the recorded request. Tests about connections
 * count the distinct remote ports the server saw. Tests about stalls bring their own server, which
 * announces a body and then sends it slowly or only in part.
 */
#include "core/http/HttpClient.hpp"
#include "core/lang/ThreadPool.hpp"
#include "core/util/Errors.hpp"
#include "core/util/ThreadName.hpp"
#include "support/LoopbackServer.hpp"
#include "support/LoopbackSockets.hpp"
#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

namespace kelpforge::core::http {
namespace {

using support::LoopbackServer;
using namespace std::chrono_literals;

class CurlHttpClientTest : public ::testing::Test {
protected:
    // The name prefix is what the executor test looks for when it checks where continuations ran,
    // so both must change together.
    std::shared_ptr<lang::ThreadPool> pool =
        std::make_shared<lang::ThreadPool>(2, "test-http-pool-");
    LoopbackServer server;

    // Builds a new client on each call. A test about connection reuse has to keep one client and
    // send everything through it.
    std::shared_ptr<HttpClient>
    client(HttpClient::Redirect redirect = HttpClient::Redirect::NEVER) {
        return HttpClient::newBuilder().executor(pool).followRedirects(redirect).build();
    }
};

TEST_F(CurlHttpClientTest, SendsMethodHeadersAndBodyAsBuilt) {
    // The handler puts the method and body into its answer, so one exchange shows both directions.
    server.handle([](const LoopbackServer::Request& request) {
        return LoopbackServer::Answer{201, {{"X-Seen", request.method}}, "echo:" + request.body};
    });
    auto request = HttpRequest::newBuilder(server.url("/items?a=1"))
                       .header("X-One", "1")
                       .header("Content-Type", "application/json")
                       .method("PATCH", BodyPublishers::ofString("{\"k\":'v'}"))
                       .build();
    auto response = client()->send(request, BodyHandlers::ofString());

    EXPECT_EQ(201, response->statusCode());
    EXPECT_EQ("echo:{\"k\":'v'}", response->body().text());
    // The server sent this header as `X-Seen`; finding it in lower case shows that the lookup
    // ignores case.
    EXPECT_EQ("PATCH", response->headers().firstValue("x-seen").value_or(""));
    EXPECT_EQ(HttpVersion::HTTP_1_1, response->version());
    EXPECT_EQ("(PATCH " + server.url("/items?a=1") + ") 201", response->toString());
    auto seen = server.requests().at(0);
    EXPECT_EQ("/items?a=1", seen.target);
    EXPECT_EQ("1", seen.header("X-One").value_or(""));
    EXPECT_EQ("application/json", seen.header("Content-Type").value_or(""));
    // libcurl can add `Expect: 100-continue` to a request with a body by itself and then wait for
    // an interim answer. None may reach the server.
    EXPECT_FALSE(seen.header("Expect").has_value());
    // HTTP/2 is preferred, but plain HTTP is never upgraded (no h2c).
    EXPECT_FALSE(seen.header("Upgrade").has_value());
    EXPECT_EQ("HTTP/1.1", seen.version);
}

// Bursts of exchanges reuse the connections of the first: libcurl's own cache size follows the
// exchanges running at the moment, so as a burst finished it closed its connections and the
// next burst opened new ones (each a TLS handshake against a real server).
TEST(CurlHttpClientConnectionTest, BurstsReuseTheConnectionsOfTheFirst) {
    constexpr int kInFlight = 32;
    LoopbackServer::Options options;
    // 64 server threads for 32 exchanges, so that the server is not what limits how many run at
    // once.
    options.threads = 2 * kInFlight;
    LoopbackServer server(options);
    // Slow enough answers that every exchange of a burst is in flight at once.
    server.handle([](const LoopbackServer::Request&) {
        std::this_thread::sleep_for(20ms);
        return LoopbackServer::Answer{200, {}, "ok"};
    });
    auto pool = std::make_shared<lang::ThreadPool>(2, "test-http-burst-");
    auto client = HttpClient::newBuilder().executor(pool).build();
    auto request = HttpRequest::newBuilder(server.url("/burst")).build();
    for (int burst = 0; burst < 3; ++burst) {
        std::vector<lang::Future<HttpResponsePtr>> pending;
        for (int i = 0; i < kInFlight; ++i) {
            // Collects the futures first and waits for them afterwards. Waiting inside this loop
            // would run the exchanges one after another, and a single connection would do for all
            // of them.
            pending.push_back(client->sendAsync(request, BodyHandlers::discarding()));
        }
        for (auto& future : pending) {
            ASSERT_EQ(200, future.get(20s)->statusCode());
        }
    }
    // Connections open at the same time to one server need different local ports, so the set of
    // remote ports counts the connections.
    std::set<int> connections;
    for (const auto& seen : server.requests()) {
        connections.insert(seen.remotePort);
    }
    EXPECT_EQ(server.requests().size(), static_cast<size_t>(3 * kInFlight));
    // 96 requests may use at most 32 connections. The bound is not an equality, because a
    // connection that is free early can serve a second exchange of the same burst.
    EXPECT_LE(connections.size(), static_cast<size_t>(kInFlight));
}

TEST_F(CurlHttpClientTest, AddsNoContentTypeOrAcceptOfItsOwn) {
    auto request =
        HttpRequest::newBuilder(server.url("/x")).POST(BodyPublishers::ofString("data")).build();
    client()->send(request, BodyHandlers::discarding());
    auto seen = server.requests().at(0);
    EXPECT_FALSE(seen.header("Content-Type").has_value());
    EXPECT_FALSE(seen.header("Accept").has_value());
    EXPECT_EQ("data", seen.body);
}

TEST_F(CurlHttpClientTest, ReusesTheConnectionAcrossRequests) {
    auto http = client();
    for (int i = 0; i < 3; ++i) {
        http->send(HttpRequest::newBuilder(server.url("/" + std::to_string(i))).build(),
                   BodyHandlers::ofString());
    }
    auto seen = server.requests();
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ(seen[0].remotePort, seen[1].remotePort);
    EXPECT_EQ(seen[0].remotePort, seen[2].remotePort);
}

TEST_F(CurlHttpClientTest, CompletesOnTheExecutorNeverOnTheTransportThread) {
    std::set<std::string> names;
    std::mutex lock;
    std::vector<lang::Future<lang::Unit>> pending;
    auto http = client();
    for (int i = 0; i < 8; ++i) {
        pending.push_back(http->sendAsync(HttpRequest::newBuilder(server.url("/")).build(),
                                          BodyHandlers::ofString())
                              .then([&](const HttpResponsePtr&) {
                                  std::lock_guard guard(lock);
                                  names.insert(util::ThreadName::get());
                              }));
    }
    // Waits on the futures returned by `then`, not on those of `sendAsync`. Each continuation has
    // therefore finished by the end of this loop, and `names` can be read below without the lock.
    for (auto& future : pending) {
        future.get(5s);
    }
    for (const auto& name : names) {
        EXPECT_TRUE(name.starts_with("test-http-pool-")) << name;
    }
}

TEST_F(CurlHttpClientTest, WritesTheBodyToAFile) {
    server.handle([](const LoopbackServer::Request&) {
        return LoopbackServer::Answer{200, {}, "file content"};
    });
    support::TemporaryFolder folder("http-body");
    auto path = folder.path() / "body.txt";
    auto response = client()->send(HttpRequest::newBuilder(server.url("/")).build(),
                                   BodyHandlers::ofFile(path));
    // With a file handler the body carries the path, and the content has to be read back from
    // disk.
    EXPECT_EQ(path, response->body().file());
    EXPECT_EQ("file content", support::TemporaryFolder::read(path));
}

TEST_F(CurlHttpClientTest, FailsWithAnIoErrorWhenNothingListens) {
    int port = 0;
    {
        // Starting and stopping a server yields a port number on which nothing listens any more,
        // so the connection is refused.
        LoopbackServer gone;
        port = gone.port();
    }
    auto request =
        HttpRequest::newBuilder("http://127.0.0.1:" + std::to_string(port) + "/").build();
    // Sending stays outside the expectation: the refused connection has to arrive through the
    // future and not as an exception from `sendAsync`.
    auto future = client()->sendAsync(request, BodyHandlers::ofString());
    EXPECT_THROW(future.get(5s), util::IoError);
}

TEST_F(CurlHttpClientTest, RequestTimeOutFailsWithTimeoutError) {
    server.handle([](const LoopbackServer::Request&) {
        // The answer takes five times the 30 ms that the request allows, so the time-out is
        // reached first.
        std::this_thread::sleep_for(150ms);
        return LoopbackServer::Answer{};
    });
    auto request = HttpRequest::newBuilder(server.url("/slow")).timeout(30ms).build();
    EXPECT_THROW(client()->send(request, BodyHandlers::ofString()), util::TimeoutError);
}

// A server that announces `announced` bytes and sends `steps` pieces of `step` bytes, `pause`
// apart, then nothing more until it stops.
class TricklingServer {
public:
    TricklingServer(size_t announced, int steps, size_t step, std::chrono::milliseconds pause) {
        // Captures by value: when a client connects, the constructor has returned and its
        // parameters are gone.
        port_ = listener_.start([=](int fd, const std::atomic<bool>& stopping) {
            support::Stream stream(fd, nullptr, stopping);
            (void)stream.readHead();
            // The head promises the full length. If fewer bytes follow, the client cannot take the
            // body as complete and has to go on waiting.
            stream.writeAll("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) +
                            "\r\n\r\n");
            for (int i = 0; i < steps && !stopping; ++i) {
                std::this_thread::sleep_for(pause);
                stream.writeAll(std::string(step, 'x'));
            }
            // Keeps the connection open. Closing it early would end the transfer as a cut-off body
            // instead of a stall.
            while (!stopping) {
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    std::string url(const std::string& userInfo) const {
        return "http://" + userInfo + "127.0.0.1:" + std::to_string(port_) + "/file";
    }

private:
    support::LoopbackListener listener_;
    int port_ = 0;
};

TEST_F(CurlHttpClientTest, StallTimeOutEndsAnAnswerThatStopsMovingNamingItsUrlWithoutUserInfo) {
    // Sends 5 of the 100 announced bytes at once, then stays silent. This local server hides the
    // one of the fixture.
    TricklingServer server(100, 1, 5, 0ms);
    // The overall time-out lies far beyond the stall time-out, so the stall has to end the
    // exchange.
    auto request =
        HttpRequest::newBuilder(server.url("user:pw@")).stallTimeout(500ms).timeout(60s).build();
    try {
        client()->sendAsync(request, BodyHandlers::ofString()).get(30s);
        ADD_FAILURE() << "no error";
    } catch (const util::TimeoutError& e) {
        std::string message = e.what();
        // The error type alone does not tell which limit was hit; the text does. It also shows
        // that the whole `user:pw` part is replaced by `***`.
        EXPECT_NE(message.find(server.url("***@") + " failed: nothing received for 500 ms"),
                  std::string::npos)
            << message;
        EXPECT_EQ(message.find("pw"), std::string::npos) << message;
    }
}

TEST_F(CurlHttpClientTest, StallTimeOutLeavesASlowAnswerThatKeepsMoving) {
    // Ten pauses of 150 ms: three times the stall time-out in all, never a stall.
    TricklingServer server(10, 10, 1, 150ms);
    auto request = HttpRequest::newBuilder(server.url("")).stallTimeout(500ms).build();
    // Ten pieces of one byte match the announced length, so the body is complete while the server
    // still holds the connection open.
    auto response = client()->sendAsync(request, BodyHandlers::ofString()).get(30s);
    EXPECT_EQ(response->body().text(), std::string(10, 'x'));
}

} // namespace
} // namespace kelpforge::core::http
