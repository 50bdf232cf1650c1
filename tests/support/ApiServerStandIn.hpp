#pragma once

#include "support/LoopbackSockets.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kelpforge::support {

// A stand-in for the cluster's API server on 127.0.0.1: plain HTTP, or TLS with a given server
// certificate and, when a client authority is given, a required and verified client certificate.
// It records every request it reads.
class ApiServerStandIn {
public:
    struct Options {
        bool tls = false;
        std::string certificateFile; // server certificate (PEM)
        std::string keyFile;         // its key (PEM)
        std::string clientCaFile;    // when set: client certificate required, checked against it
    };

    struct Exchange {
        std::string method;
        std::string target;
        HeaderMap headers;
        std::string body;
        std::string clientSubject; // RFC 2253 subject of the verified client certificate
    };

    struct Response {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };

    using Handler = std::function<Response(const Exchange&)>;

    // Default answer: 200 with a JSON body naming the method, the target and the client subject.
    explicit ApiServerStandIn(Options options, Handler handler = {});
    ~ApiServerStandIn();

    int port() const { return listener_.port(); }
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
    std::string baseUrl() const;
    std::vector<Exchange> exchanges() const;
    // TLS handshakes that failed (no or bad client certificate, client refused ours).
    int failedHandshakes() const;

private:
    void serve(int fd, const std::atomic<bool>& stopping);

    Options options_;
    Handler handler_;
    ssl_ctx_st* context_ = nullptr;
    mutable std::mutex lock_; // guards exchanges_ and failedHandshakes_
    std::vector<Exchange> exchanges_;
    int failedHandshakes_ = 0;
    LoopbackListener listener_;
};

} // namespace kelpforge::support
