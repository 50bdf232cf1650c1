/*
 * Checks that the client negotiates HTTP/2 over TLS, and that forcing HTTP/1.1 really prevents it,
 * against an external server process. Before each test the fixture creates a certificate and a
 * small document directory, picks a port, starts the server and waits until it accepts
 * connections; afterwards it stops the process. If the server program is not installed, the tests
 * are skipped.
 */
#include "core/http/HttpClient.hpp"
#include "core/util/Errors.hpp"
#include "support/LoopbackServer.hpp"
#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace kelpforge::core::http {
namespace {

using namespace std::chrono_literals;
using support::TestPki;

// Binding to port 0 lets the system choose a free port, and `getsockname` reads back which one.
// The socket is closed before returning so that the server can bind to that number.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Only tests whether a TCP connection succeeds; no TLS handshake takes place.
bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// nghttpd (an HTTP/2-only server) on loopback, serving a directory over TLS.
class Http2Test : public ::testing::Test {
protected:
    void SetUp() override {
        const char* binary = "/usr/sbin/nghttpd";
        if (!std::filesystem::exists(binary)) {
            // `TearDown` still runs after a skip. `server` is 0 at that point, so it stops
            // nothing.
            GTEST_SKIP() << "nghttpd is not installed (package nghttp2-server)";
        }
        pki = std::make_unique<TestPki>(directory / "pki");
        auto issued = pki->issue("h2");
        std::filesystem::create_directories(directory / "www");
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the server starts.
        std::ofstream(directory / "www" / "hello.txt") << "hello over h2";

        port = freePort();
        std::string portText = std::to_string(port);
        // These strings need names of their own: `argv` holds only pointers into them, which have
        // to stay valid until `posix_spawn` returns.
        std::string docroot = "--htdocs=" + (directory / "www").string();
        std::string key = issued.privateKey.string();
        std::string certificate = issued.certificate.string();
        std::vector<const char*> argv{binary,           "--address=127.0.0.1", docroot.c_str(),
                                      portText.c_str(), key.c_str(),           certificate.c_str(),
                                      nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Sends the child's standard output and error to `/dev/null`, which keeps them out of the
        // test's output.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int spawned = posix_spawn(&server, binary, &actions, nullptr,
                                  const_cast<char* const*>(argv.data()), environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(0, spawned);
        // Up to 500 attempts with pauses of 10 ms give the server about 5 s to start. Sending at
        // once could meet a port that is not open yet.
        for (int i = 0; i < 500 && !accepts(port); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(accepts(port)) << "nghttpd did not start on port " << port;
    }

    void TearDown() override {
        // The guard matters, because `kill` with process id 0 would signal the test's own process
        // group. Waiting for the child reaps it and makes sure it has gone before its directory is
        // removed.
        if (server > 0) {
            ::kill(server, SIGTERM);
            ::waitpid(server, nullptr, 0);
        }
    }

    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port) + path;
    }

    support::TemporaryFolder temporary{"h2"};
    std::filesystem::path directory = temporary.path();
    std::unique_ptr<TestPki> pki;
    pid_t server = 0;
    int port = 0;
};

// Sets no version on the client, so HTTP/2 has to come from its default and the TLS negotiation.
TEST_F(Http2Test, NegotiatesHttp2OverTlsByDefault) {
    auto client =
        HttpClient::newBuilder().tls({.caPem = TestPki::readFile(pki->caCertificate())}).build();
    std::vector<lang::Future<HttpResponsePtr>> pending;
    for (int i = 0; i < 8; ++i) {
        pending.push_back(client->sendAsync(HttpRequest::newBuilder(url("/hello.txt")).build(),
                                            BodyHandlers::ofString()));
    }
    for (auto& future : pending) {
        auto response = future.get(10s);
        EXPECT_EQ(200, response->statusCode());
        EXPECT_EQ(HttpVersion::HTTP_2, response->version());
        EXPECT_EQ("hello over h2", response->body().text());
        // HTTP/2 transmits header names in lower case, so this lookup has to ignore case.
        EXPECT_TRUE(response->headers().contains("Content-Length"));
    }
}

TEST_F(Http2Test, ForcedHttp11IsNotUpgradedAndTheHttp2OnlyServerRefusesIt) {
    auto client = HttpClient::newBuilder()
                      .version(HttpVersion::HTTP_1_1)
                      .tls({.caPem = TestPki::readFile(pki->caCertificate())})
                      .build();
    // Client and server have no protocol in common. The client must report an error and not fall
    // back to HTTP/2.
    EXPECT_THROW(
        client->send(HttpRequest::newBuilder(url("/hello.txt")).build(), BodyHandlers::ofString()),
        util::IoError);
}

} // namespace
} // namespace kelpforge::core::http
