/*
 * Runs a small HTTP/1.1 server for tests over a loopback listener. The constructor prepares the
 * handler and, if asked, the TLS context, and only then starts the listener, which hands each
 * connection to serve(). That method performs the handshake, then loops over requests on the same
 * connection: read head and body, record the exchange, call the handler, write the answer. The
 * recorded exchanges and the handshake failure count are shared with the test through one mutex.
 */
#include "support/ApiServerStandIn.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <unistd.h>

namespace kelpforge::support {

namespace {

std::string reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    // Any other code gets a placeholder phrase, so 503 is sent as "HTTP/1.1 503 Status".
    default:
        return "Status";
    }
}

std::string jsonEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Only quotes and backslashes gain a backslash: a"b becomes a\"b.
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::string subjectOf(SSL* ssl) {
    // This call hands over a reference of its own, hence the X509_free below. Without a client
    // certificate it returns null and the subject is empty.
    X509* peer = SSL_get1_peer_certificate(ssl);
    if (peer == nullptr) {
        return "";
    }
    BIO* bio = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(bio, X509_get_subject_name(peer), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    // The data pointer refers to memory inside the BIO, so the text is copied before the BIO is
    // freed.
    std::string subject(data, static_cast<size_t>(size));
    BIO_free(bio);
    X509_free(peer);
    return subject;
}

} // namespace

ApiServerStandIn::ApiServerStandIn(Options options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
    if (!handler_) {
        handler_ = [](const Exchange& exchange) {
            Response response;
            response.headers.emplace_back("Content-Type", "application/json");
            response.body = "{\"method\":\"" + jsonEscape(exchange.method) + "\",\"path\":\"" +
                            jsonEscape(exchange.target) + "\",\"client\":\"" +
                            jsonEscape(exchange.clientSubject) + "\"}";
            return response;
        };
    }
    if (options_.tls) {
        context_ = SSL_CTX_new(TLS_server_method());
        if (context_ == nullptr ||
            SSL_CTX_use_certificate_chain_file(context_, options_.certificateFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context_, options_.keyFile.c_str(), SSL_FILETYPE_PEM) !=
                1) {
            throw std::runtime_error("can't load the stand-in's server certificate");
        }
        if (!options_.clientCaFile.empty()) {
            if (SSL_CTX_load_verify_locations(context_, options_.clientCaFile.c_str(), nullptr) !=
                1) {
                throw std::runtime_error("can't load the client certificate authority");
            }
            // These authority names are sent to the client in the certificate request, so it can
            // pick a matching certificate. The context takes ownership of the list.
            SSL_CTX_set_client_CA_list(context_,
                                       SSL_load_client_CA_file(options_.clientCaFile.c_str()));
            // Peer verification alone would let a client without a certificate through; the second
            // flag makes the handshake fail in that case.
            SSL_CTX_set_verify(context_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                               nullptr);
        }
    }
    // Started last, because a connection may arrive at once and serve() reads context_ and
    // handler_ without a lock.
    listener_.start([this](int fd, const std::atomic<bool>& stopping) { serve(fd, stopping); });
}

ApiServerStandIn::~ApiServerStandIn() {
    // The listener is stopped before the context is freed, since serve() creates its sessions from
    // that context.
    listener_.stop();
    if (context_ != nullptr) {
        SSL_CTX_free(context_);
    }
}

std::string ApiServerStandIn::baseUrl() const {
    return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::vector<ApiServerStandIn::Exchange> ApiServerStandIn::exchanges() const {
    std::lock_guard guard(lock_);
    return exchanges_;
}

int ApiServerStandIn::failedHandshakes() const {
    std::lock_guard guard(lock_);
    return failedHandshakes_;
}

void ApiServerStandIn::serve(int fd, const std::atomic<bool>& stopping) {
    SSL* ssl = nullptr;
    if (context_ != nullptr) {
        ssl = SSL_new(context_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            // OpenSSL keeps errors in a queue per thread; leftovers could be mistaken for the
            // result of a later call on this thread.
            ERR_clear_error();
            SSL_free(ssl);
            ::close(fd);
            std::lock_guard guard(lock_);
            ++failedHandshakes_;
            return;
        }
    }
    Stream stream(fd, ssl, stopping);
    std::string subject = ssl != nullptr ? subjectOf(ssl) : "";
    while (true) {
        auto text = stream.readHead();
        if (!text) {
            return;
        }
        auto head = Head::parse(*text);
        if (!head) {
            return;
        }
        auto body = readBody(stream, *head);
        if (!body) {
            return;
        }
        Exchange exchange{head->method, head->target, head->headers, *body, subject};
        {
            // The exchange is recorded before the handler runs, so it is visible by the time the
            // client has its answer. The lock is released first, which lets a handler call
            // exchanges() without deadlock.
            std::lock_guard guard(lock_);
            exchanges_.push_back(exchange);
        }
        Response response = handler_(exchange);
        std::string out =
            "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
        for (const auto& [name, value] : response.headers) {
            out += name + ": " + value + "\r\n";
        }
        // The length tells the client where the body ends, so the connection can carry another
        // request. A HEAD answer states the same length but leaves the body out.
        out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
        if (head->method != "HEAD") {
            out += response.body;
        }
        if (!stream.writeAll(out)) {
            return;
        }
    }
}

} // namespace kelpforge::support
