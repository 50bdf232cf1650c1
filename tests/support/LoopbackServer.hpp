#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace kelpforge::support {

// A scriptable HTTP(S) server on 127.0.0.1 and an ephemeral port, for tests and benchmarks. It
// records every request it receives and answers with the handler given (by default 200 "ok");
// queued answers, when any, are used first, in order.
class LoopbackServer {
public:
    struct Request {
        std::string method;
        std::string path;                                // without the query
        std::string target;                              // path and query as sent
        std::string version;                             // "HTTP/1.1"
        std::multimap<std::string, std::string> headers; // names as received
        std::string body;
        int remotePort = 0;
        // The first value of a header, name compared ignoring case.
        std::optional<std::string> header(const std::string& name) const;
    };
    struct Answer {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string contentType = "text/plain";
    };
    using Handler = std::function<Answer(const Request&)>;

    struct Tls {
        std::filesystem::path certificate; // PEM server certificate (chain)
        std::filesystem::path privateKey;  // PEM key of the certificate
        // When set, clients must present a certificate issued by one of these CAs.
        std::optional<std::filesystem::path> clientCa;
    };
    struct Options {
        std::optional<Tls> tls;
        // Worker threads; each one serves one kept-alive connection at a time.
        int threads = 32;
        int keepAliveMaxCount = 1000; // requests served on one connection
        // How long an idle kept-alive connection is held; the server's destructor waits for
        // connections that clients still hold open at most that long.
        int keepAliveTimeoutSeconds = 1;
        // The loopback address listened on (127.0.0.2 plays another host).
        std::string host = "127.0.0.1";
    };

    LoopbackServer();
    explicit LoopbackServer(Options options);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    bool secure() const { return secure_; }
    // "http://<host>:<port>" + path (https for a TLS server).
    std::string url(const std::string& path = "/") const;

    // The answer of every request not served from the queue.
    void handle(Handler handler);
    // Answers used first, one per request, in order.
    void enqueue(Answer answer);

    std::vector<Request> requests() const;
    size_t requestCount() const;
    void clearRequests();

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::string host_;
    bool secure_ = false;
    mutable std::mutex mutex_; // guards handler_, queue_, requests_
    Handler handler_;
    std::vector<Answer> queue_;
    std::vector<Request> requests_;
};

// Test certificates made with the openssl command in a directory of their own: a CA and
// certificates it issues (for 127.0.0.1 and localhost by default).
class TestPki {
public:
    explicit TestPki(std::filesystem::path directory);

    // The CA certificate and key (made on construction).
    std::filesystem::path caCertificate() const { return directory_ / "ca.pem"; }
    std::filesystem::path caKey() const { return directory_ / "ca.key"; }

    struct Issued {
        std::filesystem::path certificate;
        std::filesystem::path privateKey;
    };
    // A certificate named `name`, for the given subject alternative names (as openssl writes
    // them: "IP:127.0.0.1,DNS:localhost"); clientAuth makes a client certificate.
    Issued issue(const std::string& name,
                 const std::string& subjectAltNames = "IP:127.0.0.1,DNS:localhost",
                 bool clientAuth = false) const;

    static std::string readFile(const std::filesystem::path& path);

private:
    std::filesystem::path directory_;
};

} // namespace kelpforge::support
