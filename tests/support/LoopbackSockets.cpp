#include "support/LoopbackSockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace kelpforge::support {

// tolower takes only unsigned char values (or EOF), hence the casts for bytes above 127. Names
// that differ only in case compare as equal, so they share one key in a HeaderMap.
bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) <
               std::tolower(static_cast<unsigned char>(y));
    });
}

// The stream owns fd and ssl from here on and releases them in its destructor. The stop flag is
// kept by reference and must outlive the stream.
Stream::Stream(int fd, ssl_st* ssl, const std::atomic<bool>& stopping)
    : fd_(fd), ssl_(ssl), stopping_(stopping) {}

Stream::~Stream() {
    // The TLS closing message needs the socket, so the session is shut down and freed before the
    // descriptor is closed.
    if (ssl_ != nullptr) {
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
    }
    ::close(fd_);
}

std::optional<std::string> Stream::readSome() {
    char chunk[16384];
    while (!stopping_) {
        // TLS may hold decrypted bytes that poll can't see on the socket, so waiting is skipped
        // while some are pending.
        if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
            pollfd p{fd_, POLLIN, 0};
            int ready = ::poll(&p, 1, 50);
            if (ready < 0) {
                return std::nullopt;
            }
            // Nothing arrived in this slice; going round again tests the stop flag.
            if (ready == 0) {
                continue;
            }
        }
        int n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk)
                                : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
        if (n > 0) {
            return std::string(chunk, static_cast<size_t>(n));
        }
        // The TLS layer needs more input before it can give application data, which is neither an
        // end nor an error.
        if (ssl_ != nullptr && SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ) {
            continue;
        }
        // A closed peer (0) and a failed read (negative) look the same to the caller.
        return std::nullopt;
    }
    return std::nullopt;
}

bool Stream::writeAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        int n = ssl_ != nullptr
                    ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                    : static_cast<int>(
                          ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL));
        if (n <= 0) {
            return false;
        }
        // One call may take only part of the bytes, so the next one goes on from here. An empty
        // string succeeds without a write.
        done += static_cast<size_t>(n);
    }
    return true;
}

std::optional<std::string> Stream::readHead() {
    // The buffer is searched before the socket is read, so a head that came along with the
    // previous message is returned at once.
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
        auto more = readSome();
        if (!more) {
            return std::nullopt;
        }
        buffer_ += *more;
    }
    // The 4 keeps the blank line in the head: for "GET / HTTP/1.1\r\n\r\nab" the match is at 14,
    // end is 18, and "ab" stays buffered for the body.
    size_t end = buffer_.find("\r\n\r\n") + 4;
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end);
    return head;
}

std::optional<std::string> Stream::readExactly(size_t n) {
    // With n = 0 this returns an empty string without waiting for the peer. When the stream ends
    // early, the bytes gathered so far stay in the buffer.
    while (buffer_.size() < n) {
        auto more = readSome();
        if (!more) {
            return std::nullopt;
        }
        buffer_ += *more;
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
}

std::optional<std::string> Stream::readLine() {
    while (buffer_.find("\r\n") == std::string::npos) {
        auto more = readSome();
        if (!more) {
            return std::nullopt;
        }
        buffer_ += *more;
    }
    size_t end = buffer_.find("\r\n");
    std::string line = buffer_.substr(0, end);
    // The line is returned without its line break, but both bytes of it leave the buffer.
    buffer_.erase(0, end + 2);
    return line;
}

std::optional<std::string> Stream::readChunked() {
    std::string body;
    while (true) {
        auto sizeLine = readLine();
        if (!sizeLine) {
            return std::nullopt;
        }
        // Sizes are hexadecimal, and parsing stops at the first other character, so "1a;x=1" gives
        // 26 and the extension is ignored.
        size_t size = std::stoul(*sizeLine, nullptr, 16);
        if (size == 0) {
            // Trailers end with an empty line.
            while (true) {
                auto trailer = readLine();
                // Trailer fields are read and discarded. The body is complete by now, so it is
                // returned even if the stream ends among them.
                if (!trailer || trailer->empty()) {
                    return body;
                }
            }
        }
        // A line break follows the data of each chunk: for size 5, 7 bytes are consumed and 5
        // appended. Leaving the 2 behind would make the next size line empty.
        auto chunk = readExactly(size + 2);
        if (!chunk) {
            return std::nullopt;
        }
        body += chunk->substr(0, size);
    }
}

std::string Stream::takeBuffered() {
    std::string out;
    out.swap(buffer_);
    return out;
}

std::optional<Head> Head::parse(const std::string& text) {
    Head head;
    size_t lineEnd = text.find("\r\n");
    if (lineEnd == std::string::npos) {
        return std::nullopt;
    }
    head.startLine = text.substr(0, lineEnd);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target has 6 - 3 - 1 = 2 characters.
    // Without a space, method and target stay empty; without a second one, the target runs to the
    // end of the line.
    size_t first = head.startLine.find(' ');
    size_t second = head.startLine.find(' ', first + 1);
    if (first != std::string::npos) {
        head.method = head.startLine.substr(0, first);
        head.target = head.startLine.substr(
            first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    }
    size_t at = lineEnd + 2;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        // An empty line ends the headers; so does text that lacks a final line break.
        if (end == std::string::npos || end == at) {
            break;
        }
        std::string line = text.substr(at, end - at);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            // For a value of blanks only, the search gives npos and the erase empties it.
            value.erase(0, value.find_first_not_of(" \t"));
            std::string name = line.substr(0, colon);
            auto existing = head.headers.find(name);
            if (existing != head.headers.end()) {
                // Repeated headers are joined in order of arrival: "a" and then "b" become "a, b",
                // under the name as first spelled.
                existing->second += ", " + value;
            } else {
                head.headers.emplace(name, value);
            }
        }
        at = end + 2;
    }
    return head;
}

std::optional<std::string> readBody(Stream& stream, const Head& head) {
    auto encoding = head.headers.find("Transfer-Encoding");
    // Chunked encoding is tested first, so it wins over a Content-Length sent with it.
    if (encoding != head.headers.end() && encoding->second.find("chunked") != std::string::npos) {
        return stream.readChunked();
    }
    auto length = head.headers.find("Content-Length");
    if (length == head.headers.end()) {
        // An empty string means that no body was announced, while nullopt means that the stream
        // ended before the body did.
        return std::string();
    }
    return stream.readExactly(std::stoul(length->second));
}

LoopbackListener::~LoopbackListener() {
    stop();
}

int LoopbackListener::start(ConnectionHandler handler, int port) {
    // TLS writes to a peer that hung up (a client refusing our certificate) must not end the
    // test process.
    static const bool ignoreBrokenPipes = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignoreBrokenPipes;
    handler_ = std::move(handler);
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 64) != 0) {
        ::close(listenFd_);
        // With -1 here, stop() and the destructor have nothing to do after a failed start.
        listenFd_ = -1;
        throw std::runtime_error(std::string("can't listen on 127.0.0.1: ") + std::strerror(errno));
    }
    // For port 0 the system chooses the port at bind, so the real number has to be asked for.
    socklen_t size = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // stop() leaves the flag set, so it is cleared before the accept thread first tests it; this
    // also allows a new start after a stop.
    stopping_ = false;
    acceptor_ = std::thread([this] { acceptLoop(); });
    return port_;
}

void LoopbackListener::acceptLoop() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        std::lock_guard guard(connectionsLock_);
        // The handler takes over fd and must close it. Threads of finished connections stay in the
        // list until stop() joins them.
        connections_.emplace_back([this, fd] { handler_(fd, stopping_); });
    }
}

void LoopbackListener::stop() {
    if (listenFd_ < 0) {
        return;
    }
    // The accept thread is joined first, so no connection can be added after the list is swapped
    // out. The handlers are then joined, so stop() takes as long as the slowest of them needs to
    // see the flag and return.
    stopping_ = true;
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    std::vector<std::thread> connections;
    {
        std::lock_guard guard(connectionsLock_);
        connections.swap(connections_);
    }
    for (auto& connection : connections) {
        connection.join();
    }
    ::close(listenFd_);
    listenFd_ = -1;
}

int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the system pick a free port; since the socket never listens, a connection to it
    // is refused unless something else takes the port later.
    address.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace kelpforge::support
