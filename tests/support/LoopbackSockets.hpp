#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace kelpforge::support {

// Header names compared ignoring case, as HTTP does.
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using HeaderMap = std::map<std::string, std::string, CaseInsensitiveLess>;

// One side of an accepted or opened connection: a socket, possibly wrapped in TLS. Reads wait in
// short slices so that a stopping server is noticed.
class Stream {
public:
    Stream(int fd, ssl_st* ssl, const std::atomic<bool>& stopping);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    int fd() const { return fd_; }
    ssl_st* ssl() const { return ssl_; }
    // Some bytes, or nothing once the peer closed, an error happened or the server stops.
    std::optional<std::string> readSome();
    bool writeAll(const std::string& bytes);

    // Reads up to the end of a request or response head; extra bytes stay buffered.
    std::optional<std::string> readHead();
    // Reads exactly n bytes (from the buffer first).
    std::optional<std::string> readExactly(size_t n);
    // Reads a chunked body.
    std::optional<std::string> readChunked();
    // The bytes read ahead and not yet consumed.
    std::string takeBuffered();

private:
    std::optional<std::string> readLine();

    int fd_;
    ssl_st* ssl_;
    const std::atomic<bool>& stopping_;
    std::string buffer_;
};

// A parsed request or response head.
struct Head {
    std::string startLine;
    std::string method; // request only
    std::string target; // request only
    HeaderMap headers;
    static std::optional<Head> parse(const std::string& text);
};

// Reads the body the head announces (length or chunked); empty when it announces none.
std::optional<std::string> readBody(Stream& stream, const Head& head);

// A listening socket on 127.0.0.1 with an accept thread and one thread per connection, all joined
// by stop().
class LoopbackListener {
public:
    using ConnectionHandler = std::function<void(int fd, const std::atomic<bool>& stopping)>;

    LoopbackListener() = default;
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // Binds a free port (or the given one) and starts accepting; returns the port.
    int start(ConnectionHandler handler, int port = 0);
    void stop();
    int port() const { return port_; }

private:
    void acceptLoop();

    ConnectionHandler handler_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex connectionsLock_; // guards connections_
    std::vector<std::thread> connections_;
};

// Opens a plain connection to 127.0.0.1:port; -1 when refused.
int connectLoopback(int port);
// A port on which nothing listens (bound then released).
int closedPort();

} // namespace kelpforge::support
