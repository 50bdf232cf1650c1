#include "support/ProxyStandIn.hpp"

#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace kelpforge::support {

namespace {

std::string base64(const std::string& text) {
    // Base64 gives 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a terminating
    // zero: 5 bytes need 4 * 2 + 1 = 9. The returned n is 8, without the zero.
    std::vector<unsigned char> out(4 * ((text.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n));
}

// The port of "127.0.0.1:<port>" in a CONNECT target or an absolute URL; 0 for any other host.
int loopbackPort(const std::string& hostPort) {
    const std::string prefix = "127.0.0.1:";
    if (hostPort.rfind(prefix, 0) != 0) {
        return 0;
    }
    return std::stoi(hostPort.substr(prefix.size()));
}

// Copies bytes both ways until one side closes or the proxy stops.
void relay(Stream& client, int target, const std::atomic<bool>& stopping) {
    char chunk[16384];
    while (!stopping) {
        pollfd fds[2] = {{client.fd(), POLLIN, 0}, {target, POLLIN, 0}};
        // The short timeout lets the loop notice the stop flag while both sides are silent.
        int ready = ::poll(fds, 2, 50);
        if (ready < 0) {
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors count as readable, so that recv below reports them and ends the
            // relay.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            // This reads the socket directly, past the client stream's buffer, so whatever that
            // buffer holds must be sent on before relay() starts.
            ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return;
            }
            int other = i == 0 ? target : client.fd();
            if (::send(other, chunk, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
                return;
            }
        }
    }
}

} // namespace

ProxyStandIn::ProxyStandIn(std::string user, std::string password) {
    // Without a user, expected_ stays empty and serve() admits every request.
    if (!user.empty()) {
        expected_ = "Basic " + base64(user + ":" + password);
    }
    listener_.start([this](int fd, const std::atomic<bool>& stopping) { serve(fd, stopping); });
}

ProxyStandIn::~ProxyStandIn() {
    listener_.stop();
}

int ProxyStandIn::challenges() const {
    std::lock_guard guard(lock_);
    return challenges_;
}

std::vector<std::string> ProxyStandIn::passed() const {
    std::lock_guard guard(lock_);
    return passed_;
}

void ProxyStandIn::serve(int fd, const std::atomic<bool>& stopping) {
    Stream client(fd, nullptr, stopping);
    while (true) {
        auto text = client.readHead();
        if (!text) {
            return;
        }
        auto head = Head::parse(*text);
        if (!head) {
            return;
        }
        // The body is read before the credentials are checked, so that after a 407 the stream
        // stands at the start of the next request.
        auto body = readBody(client, *head);
        if (!body) {
            return;
        }
        auto credentials = head->headers.find("Proxy-Authorization");
        if (!expected_.empty() &&
            (credentials == head->headers.end() || credentials->second != expected_)) {
            {
                std::lock_guard guard(lock_);
                ++challenges_;
            }
            if (!client.writeAll("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                 "Proxy-Authenticate: Basic realm=\"kelpforge\"\r\n"
                                 "Content-Length: 0\r\n\r\n")) {
                return;
            }
            continue;
        }
        std::string hostPort = head->target;
        if (head->method != "CONNECT") {
            const std::string scheme = "http://";
            if (hostPort.rfind(scheme, 0) != 0) {
                client.writeAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
                return;
            }
            hostPort = hostPort.substr(scheme.size());
            hostPort = hostPort.substr(0, hostPort.find('/'));
        }
        int targetPort = loopbackPort(hostPort);
        int target = targetPort > 0 ? connectLoopback(targetPort) : -1;
        if (target < 0) {
            client.writeAll("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        {
            // Recorded only once the target is connected, so requests answered with 407, 400 or
            // 502 don't appear in passed().
            std::lock_guard guard(lock_);
            passed_.push_back(head->startLine);
        }
        if (head->method == "CONNECT") {
            client.writeAll("HTTP/1.1 200 Connection established\r\n\r\n");
            // A client may send its first tunnel bytes right behind the CONNECT head. They sit in
            // the stream's buffer, where relay() wouldn't find them.
            std::string early = client.takeBuffered();
            if (!early.empty()) {
                ::send(target, early.data(), early.size(), MSG_NOSIGNAL);
            }
        } else {
            // Origin form, hop-by-hop proxy headers dropped, one exchange per connection.
            std::string path = head->target.substr(head->target.find('/', 7));
            std::string out = head->method + " " + path + " HTTP/1.1\r\n";
            for (const auto& [name, value] : head->headers) {
                if (name == "Proxy-Authorization" || name == "Proxy-Connection" ||
                    name == "Connection") {
                    continue;
                }
                out += name + ": " + value + "\r\n";
            }
            // This asks the target to close after its answer, and that close is what ends relay().
            // A chunked body has been decoded by readBody().
            out += "Connection: close\r\n\r\n" + *body;
            ::send(target, out.data(), out.size(), MSG_NOSIGNAL);
        }
        // The client's descriptor is closed by its stream, while the target is a bare descriptor
        // and has to be closed here.
        relay(client, target, stopping);
        ::close(target);
        return;
    }
}

} // namespace kelpforge::support
