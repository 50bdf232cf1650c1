#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ssl_ctx_st;

namespace kelpforge::testsupport::apiserver {

// One HTTP/1.1 request as read off a connection.
struct Incoming {
    std::string method;
    std::string target; // raw, path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int remotePort = 0;
    bool tls = false;
    // TLS only: a client certificate was presented and verified against the client authority.
    bool clientVerified = false;
    std::string clientSubject; // RFC 2253 subject of the presented client certificate

    // The first value of a header, name compared ignoring case; "" when absent.
    std::string header(const std::string& name) const;
};

// What the handler answers.
struct Outgoing {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // Content-Type among them
    std::string body;
    // Written this long after the handler returned: a remote server's round trip, without a
    // thread waiting it out.
    std::chrono::milliseconds delay{0};
    // Close the connection instead of answering.
    bool drop = false;
    // When set, the answer is streamed (chunked) instead of `body`: called on a worker, again and
    // again `streamInterval` apart, it appends what to send and returns false once done.
    std::function<bool(std::string& chunk)> stream;
    std::chrono::milliseconds streamInterval{50};
    // Called on the serving thread once the answer is written out (or dropped, or its connection
    // lost); `written` is false when nothing was sent.
    std::function<void(bool written)> sent;
};

// An HTTP/1.1 server on 127.0.0.1, plain or TLS, served by one event loop (epoll) that owns every
// connection and a small pool of workers that run the handler: thousands of kept-alive
// connections cost no thread each, and a latency costs a timer, not a sleeping thread.
class Serving {
public:
    struct Options {
        ssl_ctx_st* tls = nullptr; // not owned; must outlive the server
        int port = 0;              // 0: any free port
        int backlog = 4096;
        int workers = 4;
        int keepAliveTimeoutSeconds = 2;
    };
    using Handler = std::function<Outgoing(const Incoming&)>;

    // Listens at once; throws std::runtime_error when it cannot.
    Serving(Options options, Handler handler);
    // Stops accepting, closes every connection, joins the loop and the workers.
    ~Serving();
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

    int port() const { return port_; }
    // TLS handshakes that failed (no or bad client certificate when one is required, a client
    // refusing the server's certificate).
    int failedHandshakes() const;

private:
    struct Connection;
    using Clock = std::chrono::steady_clock;

    void loop();
    void post(std::function<void()> task);                       // to the loop thread
    void runOnWorker(std::function<void()> task);                // to the pool
    void at(Clock::time_point when, std::function<void()> task); // loop thread only
    void work();

    void accept();
    void onEvent(Connection& connection, uint32_t events);
    bool handshake(Connection& connection);
    bool readIn(Connection& connection);
    void flush(Connection& connection);
    void watchWrites(Connection& connection);
    void next(Connection& connection);
    void deliver(uint64_t id, std::shared_ptr<Outgoing> answer, bool head);
    void streamStep(uint64_t id, std::shared_ptr<Outgoing> answer);
    void close(uint64_t id);
    void sweepIdle();
    Connection* find(uint64_t id);

    Options options_;
    Handler handler_;
    int port_ = 0;
    int listenFd_ = -1;
    int epollFd_ = -1;
    int wakeFd_ = -1;

    // Loop thread only.
    std::map<uint64_t, std::unique_ptr<Connection>> connections_;
    std::map<int, uint64_t> byFd_;
    std::multimap<Clock::time_point, std::function<void()>> timers_;
    uint64_t nextId_ = 1;

    mutable std::mutex postedLock_; // guards posted_, stopping_ and failedHandshakes_
    std::vector<std::function<void()>> posted_;
    bool stopping_ = false;
    int failedHandshakes_ = 0;

    std::mutex workLock_; // guards work_ and workersStop_
    std::condition_variable workReady_;
    std::deque<std::function<void()>> work_;
    bool workersStop_ = false;
    std::vector<std::thread> workers_;
    std::thread loopThread_;
};

} // namespace kelpforge::testsupport::apiserver
