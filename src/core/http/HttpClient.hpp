#pragma once

#include "core/http/HttpRequest.hpp"
#include "core/http/HttpResponse.hpp"
#include "core/lang/Executor.hpp"
#include "core/lang/Future.hpp"

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelpforge::core::http {

// TLS material of one client, applied to each of its connections (never process-wide).
struct TlsSettings {
    // PEM text of the certificate authorities trusted instead of the system trust store;
    // empty: the system trust store.
    std::string caPem{};
    // false accepts any server certificate chain.
    bool verifyPeer = true;
    // false skips the check of the server's name against its certificate.
    bool verifyHost = true;
    // PEM text of the client certificate (its chain may follow); empty: none presented.
    std::string clientCertificatePem{};
    // The client's private key, as PEM text or as a key object (the object wins when both are set).
    std::string clientKeyPem{};
    std::shared_ptr<EVP_PKEY> clientKey{};
};

// An HTTP proxy every request of one client goes through (HTTPS through a tunnel). Credentials,
// when both are set, are sent to the proxy only, with Basic authentication.
struct ProxySettings {
    std::string host{};
    int port = 3128;
    std::optional<std::string> username{};
    std::optional<std::string> password{};
};

// An HTTP client: asynchronous exchanges whose results complete on its executor, never on the
// transport's own thread. Implementations are safe to use from any thread.
class HttpClient {
public:
    // NEVER follows no redirect, ALWAYS every one, NORMAL every one except from HTTPS to HTTP.
    enum class Redirect { NEVER, ALWAYS, NORMAL };
    class Builder;

    virtual ~HttpClient() = default;

    // A builder of the libcurl client.
    static Builder newBuilder();

    // The connect time-out; absent when none was set.
    virtual std::optional<std::chrono::milliseconds> connectTimeout() const = 0;
    virtual Redirect followRedirects() const = 0;
    // The preferred version (HTTP/2 unless HTTP/1.1 was forced). HTTP/2 is negotiated over TLS
    // only; plain HTTP always speaks HTTP/1.1.
    virtual HttpVersion version() const = 0;
    // Where exchanges complete.
    virtual std::shared_ptr<lang::Executor> executor() const = 0;
    // The most exchanges in flight per origin; 0: no bound.
    virtual int32_t maxInFlight() const { return 0; }

    // Sends and waits for the response; throws the transport's failure (IoError, TimeoutError).
    virtual HttpResponsePtr send(const HttpRequest& request, const BodyHandlerPtr& handler) = 0;
    // Sends without blocking; the result fails with the transport's failure.
    virtual lang::Future<HttpResponsePtr> sendAsync(const HttpRequest& request,
                                                    const BodyHandlerPtr& handler) = 0;

    // Releases what the client owns: a decorator its own threads, then the decorators below it;
    // the transport its I/O thread. Idempotent; nothing to do by default.
    virtual void close() {}
    // What a decorator above calls: another decorator closes, a transport stays open, since it
    // belongs to whoever built it (the shared client to its producer).
    virtual void closeFromDecorator() {}
};

// "NEVER", "ALWAYS" or "NORMAL".
std::string_view redirectName(HttpClient::Redirect redirect);

// Settings of one libcurl client. Defaults: no connect time-out, no redirect followed, HTTP/2
// preferred, the process-wide default worker pool, the system trust store, no proxy (the
// process environment's proxy variables are ignored).
class HttpClient::Builder {
public:
    Builder& executor(std::shared_ptr<lang::Executor> executor);
    // Throws InvalidArgumentError for a zero or negative duration.
    Builder& connectTimeout(std::chrono::milliseconds timeout);
    Builder& followRedirects(Redirect redirect);
    Builder& version(HttpVersion version);
    Builder& tls(TlsSettings tls);
    Builder& proxy(ProxySettings proxy);
    // At most this many exchanges in flight per origin (scheme, host and port); the others wait
    // in order. 0 or less: no bound.
    Builder& maxInFlight(int32_t limit);

    // Throws InvalidArgumentError for unusable TLS material or proxy settings.
    std::shared_ptr<HttpClient> build() const;

    struct Values {
        std::shared_ptr<lang::Executor> executor;
        std::optional<std::chrono::milliseconds> connectTimeout;
        Redirect redirect = Redirect::NEVER;
        HttpVersion version = HttpVersion::HTTP_2;
        std::optional<TlsSettings> tls;
        std::optional<ProxySettings> proxy;
        int32_t maxInFlight = 0;
    };

private:
    Values values_;
};

} // namespace kelpforge::core::http
