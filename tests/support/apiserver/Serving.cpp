#include "Serving.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kelpforge::testsupport::apiserver {
namespace {

constexpr size_t kMaxHead = 1 << 20;
constexpr size_t kMaxBody = 256u << 20;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trim(std::string_view text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) {
        return "";
    }
    size_t end = text.find_last_not_of(" \t\r");
    return std::string(text.substr(begin, end - begin + 1));
}

const char* reasonPhrase(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 422:
        return "Unprocessable Entity";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Status";
    }
}

std::string subjectOf(X509* certificate) {
    BIO* bio = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(bio, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string subject(data, static_cast<size_t>(size));
    BIO_free(bio);
    return subject;
}

void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
}

// A chunked body decoded from `text` at `from`; absent while incomplete, `bad` when malformed.
std::optional<std::string> dechunk(const std::string& text, size_t from, size_t& end, bool& bad) {
    std::string body;
    size_t at = from;
    while (true) {
        size_t line = text.find("\r\n", at);
        if (line == std::string::npos) {
            return std::nullopt;
        }
        size_t size = 0;
        try {
            size = std::stoul(text.substr(at, line - at), nullptr, 16);
        } catch (const std::exception&) {
            bad = true;
            return std::nullopt;
        }
        at = line + 2;
        if (size == 0) {
            size_t trailer = text.find("\r\n", at);
            if (trailer == std::string::npos) {
                return std::nullopt;
            }
            end = trailer + 2;
            return body;
        }
        if (body.size() + size > kMaxBody) {
            bad = true;
            return std::nullopt;
        }
        if (text.size() < at + size + 2) {
            return std::nullopt;
        }
        body.append(text, at, size);
        at += size + 2;
    }
}

} // namespace

std::string Incoming::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoreCase(key, name)) {
            return value;
        }
    }
    return "";
}

struct Serving::Connection {
    uint64_t id = 0;
    int fd = -1;
    SSL* ssl = nullptr;
    bool handshaken = false;
    bool wantWrite = false; // TLS needs the socket writable to go on
    bool watchingWrites = false;
    std::string in;
    std::string out;
    size_t written = 0;
    bool busy = false;       // a request is with the handler or its answer is being sent
    bool continued = false;  // "100 Continue" sent for the request being read
    bool closeAfter = false; // close once `out` is written
    int remotePort = 0;
    bool clientVerified = false;
    std::string clientSubject;
    Clock::time_point lastActive = Clock::now();
};

Serving::Serving(Options options, Handler handler)
    : options_(options), handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(options_.port));
    if (listenFd_ < 0 ||
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, std::max(1, options_.backlog)) != 0) {
        int error = errno;
        if (listenFd_ >= 0) {
            ::close(listenFd_);
        }
        throw std::runtime_error("API server stand-in: cannot listen on 127.0.0.1:" +
                                 std::to_string(options_.port) + ": " + std::strerror(error));
    }
    socklen_t size = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    setNonBlocking(listenFd_);
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event listen{};
    listen.events = EPOLLIN;
    listen.data.u64 = 0;
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &listen);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = UINT64_MAX;
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &wake);
    for (int i = 0; i < std::max(1, options_.workers); ++i) {
        workers_.emplace_back([this] { work(); });
    }
    loopThread_ = std::thread([this] { loop(); });
}

Serving::~Serving() {
    {
        std::lock_guard guard(postedLock_);
        stopping_ = true;
    }
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    loopThread_.join();
    {
        std::lock_guard guard(workLock_);
        workersStop_ = true;
    }
    workReady_.notify_all();
    for (auto& worker : workers_) {
        worker.join();
    }
    // Answers the workers made after the loop ended: their callbacks still run, unsent.
    for (auto& task : posted_) {
        task();
    }
    ::close(listenFd_);
    ::close(epollFd_);
    ::close(wakeFd_);
}

int Serving::failedHandshakes() const {
    std::lock_guard guard(postedLock_);
    return failedHandshakes_;
}

void Serving::post(std::function<void()> task) {
    {
        std::lock_guard guard(postedLock_);
        posted_.push_back(std::move(task));
    }
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

void Serving::runOnWorker(std::function<void()> task) {
    {
        std::lock_guard guard(workLock_);
        work_.push_back(std::move(task));
    }
    workReady_.notify_one();
}

void Serving::work() {
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock lock(workLock_);
            workReady_.wait(lock, [this] { return workersStop_ || !work_.empty(); });
            if (work_.empty()) {
                return;
            }
            task = std::move(work_.front());
            work_.pop_front();
        }
        task();
    }
}

void Serving::at(Clock::time_point when, std::function<void()> task) {
    timers_.emplace(when, std::move(task));
}

Serving::Connection* Serving::find(uint64_t id) {
    auto found = connections_.find(id);
    return found == connections_.end() ? nullptr : found->second.get();
}

void Serving::loop() {
    epoll_event events[256];
    auto nextSweep = Clock::now() + std::chrono::seconds(1);
    while (true) {
        int timeout = 1000;
        auto now = Clock::now();
        if (!timers_.empty()) {
            auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(timers_.begin()->first - now)
                    .count();
            timeout = static_cast<int>(std::clamp<long long>(wait, 0, 1000));
        }
        int count = ::epoll_wait(epollFd_, events, 256, timeout);
        for (int i = 0; i < count; ++i) {
            uint64_t key = events[i].data.u64;
            if (key == 0) {
                accept();
            } else if (key == UINT64_MAX) {
                uint64_t ignored = 0;
                (void)!::read(wakeFd_, &ignored, sizeof ignored);
            } else if (Connection* connection = find(key)) {
                onEvent(*connection, events[i].events);
            }
        }
        std::vector<std::function<void()>> tasks;
        bool stopping = false;
        {
            std::lock_guard guard(postedLock_);
            tasks.swap(posted_);
            stopping = stopping_;
        }
        for (auto& task : tasks) {
            task();
        }
        now = Clock::now();
        while (!timers_.empty() && timers_.begin()->first <= now) {
            auto task = std::move(timers_.begin()->second);
            timers_.erase(timers_.begin());
            task();
        }
        if (now >= nextSweep) {
            sweepIdle();
            nextSweep = now + std::chrono::seconds(1);
        }
        if (stopping) {
            break;
        }
    }
    // Answers still waiting for their time: their callbacks run, nothing is sent.
    while (!timers_.empty()) {
        auto task = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        task();
    }
    std::vector<uint64_t> open;
    for (const auto& [id, connection] : connections_) {
        open.push_back(id);
    }
    for (uint64_t id : open) {
        close(id);
    }
}

void Serving::accept() {
    while (true) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &size,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        auto connection = std::make_unique<Connection>();
        connection->id = nextId_++;
        connection->fd = fd;
        connection->remotePort = ntohs(peer.sin_port);
        if (options_.tls != nullptr) {
            connection->ssl = SSL_new(options_.tls);
            SSL_set_fd(connection->ssl, fd);
            SSL_set_accept_state(connection->ssl);
            SSL_set_mode(connection->ssl,
                         SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        } else {
            connection->handshaken = true;
        }
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u64 = connection->id;
        ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event);
        byFd_[fd] = connection->id;
        uint64_t id = connection->id;
        connections_.emplace(id, std::move(connection));
    }
}

void Serving::onEvent(Connection& connection, uint32_t events) {
    uint64_t id = connection.id;
    connection.lastActive = Clock::now();
    if (!connection.handshaken) {
        if (!handshake(connection)) {
            close(id);
            return;
        }
        if (!connection.handshaken) {
            watchWrites(connection);
            return;
        }
    }
    if ((events & EPOLLOUT) != 0 || connection.wantWrite) {
        flush(connection);
        if (find(id) == nullptr) {
            return;
        }
    }
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        if (!readIn(connection)) {
            // The peer is gone; an answer on its way has nowhere to go.
            close(id);
            return;
        }
        next(connection);
    }
}

bool Serving::handshake(Connection& connection) {
    ERR_clear_error();
    int result = SSL_do_handshake(connection.ssl);
    if (result == 1) {
        connection.handshaken = true;
        connection.wantWrite = false;
        if (X509* peer = SSL_get1_peer_certificate(connection.ssl)) {
            connection.clientSubject = subjectOf(peer);
            connection.clientVerified = SSL_get_verify_result(connection.ssl) == X509_V_OK;
            X509_free(peer);
        }
        return true;
    }
    int error = SSL_get_error(connection.ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        connection.wantWrite = error == SSL_ERROR_WANT_WRITE;
        return true;
    }
    ERR_clear_error();
    std::lock_guard guard(postedLock_);
    ++failedHandshakes_;
    return false;
}

bool Serving::readIn(Connection& connection) {
    char buffer[16384];
    while (true) {
        if (connection.ssl != nullptr) {
            ERR_clear_error();
            int n = SSL_read(connection.ssl, buffer, sizeof buffer);
            if (n > 0) {
                connection.in.append(buffer, static_cast<size_t>(n));
                continue;
            }
            int error = SSL_get_error(connection.ssl, n);
            if (error == SSL_ERROR_WANT_READ) {
                return true;
            }
            if (error == SSL_ERROR_WANT_WRITE) {
                connection.wantWrite = true;
                watchWrites(connection);
                return true;
            }
            ERR_clear_error();
            return false;
        }
        ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            connection.in.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return true;
        }
        return false;
    }
}

void Serving::flush(Connection& connection) {
    uint64_t id = connection.id;
    while (connection.written < connection.out.size()) {
        const char* data = connection.out.data() + connection.written;
        size_t left = connection.out.size() - connection.written;
        if (connection.ssl != nullptr) {
            ERR_clear_error();
            int n =
                SSL_write(connection.ssl, data, static_cast<int>(std::min<size_t>(left, 1 << 20)));
            if (n > 0) {
                connection.written += static_cast<size_t>(n);
                continue;
            }
            int error = SSL_get_error(connection.ssl, n);
            if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
                break;
            }
            ERR_clear_error();
            close(id);
            return;
        }
        ssize_t n = ::send(connection.fd, data, left, MSG_NOSIGNAL);
        if (n > 0) {
            connection.written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            break;
        }
        close(id);
        return;
    }
    connection.wantWrite = false;
    if (connection.written == connection.out.size()) {
        connection.out.clear();
        connection.written = 0;
        if (connection.closeAfter) {
            close(id);
            return;
        }
    }
    watchWrites(connection);
}

void Serving::watchWrites(Connection& connection) {
    bool want = connection.wantWrite || connection.written < connection.out.size();
    if (want == connection.watchingWrites) {
        return;
    }
    connection.watchingWrites = want;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | (want ? EPOLLOUT : 0u);
    event.data.u64 = connection.id;
    ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, connection.fd, &event);
}

// Takes the next complete request off the connection, if it is not busy with one.
void Serving::next(Connection& connection) {
    if (connection.busy || connection.closeAfter) {
        return;
    }
    size_t headEnd = connection.in.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        if (connection.in.size() > kMaxHead) {
            connection.out += "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: "
                              "0\r\nConnection: close\r\n\r\n";
            connection.closeAfter = true;
            flush(connection);
        }
        return;
    }
    auto request = std::make_shared<Incoming>();
    std::string_view head(connection.in.data(), headEnd);
    size_t lineEnd = head.find("\r\n");
    std::string_view start = head.substr(0, lineEnd);
    size_t first = start.find(' ');
    size_t second = first == std::string_view::npos ? first : start.find(' ', first + 1);
    auto refuse = [&](const char* status) {
        connection.out += std::string("HTTP/1.1 ") + status +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        connection.closeAfter = true;
        flush(connection);
    };
    if (second == std::string_view::npos) {
        refuse("400 Bad Request");
        return;
    }
    request->method = std::string(start.substr(0, first));
    request->target = std::string(start.substr(first + 1, second - first - 1));
    std::string version(start.substr(second + 1));
    bool close = version == "HTTP/1.0";
    size_t contentLength = 0;
    bool chunked = false;
    bool expectContinue = false;
    size_t cursor = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
    while (cursor < head.size()) {
        size_t end = head.find("\r\n", cursor);
        if (end == std::string_view::npos) {
            end = head.size();
        }
        std::string_view line = head.substr(cursor, end - cursor);
        cursor = end + 2;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        std::string name(line.substr(0, colon));
        std::string value = trim(line.substr(colon + 1));
        if (equalsIgnoreCase(name, "Content-Length")) {
            try {
                contentLength = std::stoul(value);
            } catch (const std::exception&) {
                refuse("400 Bad Request");
                return;
            }
        } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
            chunked = value.find("chunked") != std::string::npos;
        } else if (equalsIgnoreCase(name, "Connection")) {
            if (equalsIgnoreCase(value, "close")) {
                close = true;
            } else if (equalsIgnoreCase(value, "keep-alive")) {
                close = false;
            }
        } else if (equalsIgnoreCase(name, "Expect")) {
            expectContinue = equalsIgnoreCase(value, "100-continue");
        }
        request->headers.emplace_back(std::move(name), std::move(value));
    }
    size_t bodyStart = headEnd + 4;
    size_t consumed = 0;
    if (chunked) {
        bool bad = false;
        auto body = dechunk(connection.in, bodyStart, consumed, bad);
        if (bad) {
            refuse("400 Bad Request");
            return;
        }
        if (!body) {
            if (expectContinue && !connection.continued) {
                connection.continued = true;
                connection.out += "HTTP/1.1 100 Continue\r\n\r\n";
                flush(connection);
            }
            return;
        }
        request->body = std::move(*body);
    } else {
        if (contentLength > kMaxBody) {
            refuse("413 Payload Too Large");
            return;
        }
        if (connection.in.size() < bodyStart + contentLength) {
            if (expectContinue && !connection.continued) {
                connection.continued = true;
                connection.out += "HTTP/1.1 100 Continue\r\n\r\n";
                flush(connection);
            }
            return;
        }
        request->body = connection.in.substr(bodyStart, contentLength);
        consumed = bodyStart + contentLength;
    }
    connection.in.erase(0, consumed);
    connection.continued = false;
    connection.busy = true;
    connection.closeAfter = close;
    request->remotePort = connection.remotePort;
    request->tls = connection.ssl != nullptr;
    request->clientVerified = connection.clientVerified;
    request->clientSubject = connection.clientSubject;
    uint64_t id = connection.id;
    bool headOnly = request->method == "HEAD";
    runOnWorker([this, id, request, headOnly] {
        auto answer = std::make_shared<Outgoing>();
        try {
            *answer = handler_(*request);
        } catch (const std::exception& e) {
            answer = std::make_shared<Outgoing>();
            answer->status = 500;
            answer->body = e.what();
        }
        post([this, id, answer, headOnly] {
            if (answer->delay.count() > 0) {
                at(Clock::now() + answer->delay,
                   [this, id, answer, headOnly] { deliver(id, answer, headOnly); });
            } else {
                deliver(id, answer, headOnly);
            }
        });
    });
}

void Serving::deliver(uint64_t id, std::shared_ptr<Outgoing> answer, bool head) {
    Connection* connection = find(id);
    {
        std::lock_guard guard(postedLock_);
        if (stopping_) {
            connection = nullptr;
        }
    }
    if (connection == nullptr || answer->drop) {
        if (connection != nullptr) {
            close(id);
        }
        if (answer->sent) {
            answer->sent(false);
        }
        return;
    }
    std::string out =
        "HTTP/1.1 " + std::to_string(answer->status) + " " + reasonPhrase(answer->status) + "\r\n";
    for (const auto& [name, value] : answer->headers) {
        out += name + ": " + value + "\r\n";
    }
    if (connection->closeAfter) {
        out += "Connection: close\r\n";
    }
    if (answer->stream) {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        connection->out += out;
        flush(*connection);
        if (find(id) == nullptr) {
            if (answer->sent) {
                answer->sent(false);
            }
            return;
        }
        streamStep(id, answer);
        return;
    }
    out += "Content-Length: " + std::to_string(answer->body.size()) + "\r\n\r\n";
    if (!head) {
        out += answer->body;
    }
    bool closing = connection->closeAfter;
    connection->out += out;
    connection->busy = false;
    if (answer->sent) {
        answer->sent(true);
    }
    flush(*connection);
    if (!closing && find(id) != nullptr) {
        next(*connection);
    }
}

void Serving::streamStep(uint64_t id, std::shared_ptr<Outgoing> answer) {
    runOnWorker([this, id, answer] {
        auto chunk = std::make_shared<std::string>();
        bool more = false;
        try {
            more = answer->stream(*chunk);
        } catch (const std::exception&) {
            more = false;
        }
        post([this, id, answer, chunk, more] {
            Connection* connection = find(id);
            bool stopping = false;
            {
                std::lock_guard guard(postedLock_);
                stopping = stopping_;
            }
            if (connection == nullptr || stopping) {
                if (answer->sent) {
                    answer->sent(false);
                }
                return;
            }
            if (!chunk->empty()) {
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", chunk->size());
                connection->out += size + *chunk + "\r\n";
            }
            if (!more) {
                connection->out += "0\r\n\r\n";
                connection->busy = false;
                bool closing = connection->closeAfter;
                if (answer->sent) {
                    answer->sent(true);
                }
                flush(*connection);
                if (!closing && find(id) != nullptr) {
                    next(*connection);
                }
                return;
            }
            flush(*connection);
            if (find(id) == nullptr) {
                if (answer->sent) {
                    answer->sent(false);
                }
                return;
            }
            at(Clock::now() + answer->streamInterval,
               [this, id, answer] { streamStep(id, answer); });
        });
    });
}

void Serving::close(uint64_t id) {
    auto found = connections_.find(id);
    if (found == connections_.end()) {
        return;
    }
    Connection& connection = *found->second;
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, connection.fd, nullptr);
    if (connection.ssl != nullptr) {
        if (connection.handshaken) {
            SSL_shutdown(connection.ssl);
        }
        SSL_free(connection.ssl);
        ERR_clear_error();
    }
    ::close(connection.fd);
    byFd_.erase(connection.fd);
    connections_.erase(found);
}

void Serving::sweepIdle() {
    auto limit = Clock::now() - std::chrono::seconds(std::max(1, options_.keepAliveTimeoutSeconds));
    std::vector<uint64_t> idle;
    for (const auto& [id, connection] : connections_) {
        if (!connection->busy && connection->out.empty() && connection->lastActive < limit) {
            idle.push_back(id);
        }
    }
    for (uint64_t id : idle) {
        close(id);
    }
}

} // namespace kelpforge::testsupport::apiserver
