#pragma once

#include "core/http/HttpClient.hpp"

#include <memory>

namespace kelpforge::core::http {

// The platform client on libcurl: one multi handle driven by one I/O thread (started by the first
// exchange) runs every exchange of this client, so connections (and HTTP/2 streams) are shared
// across requests; finished exchanges are handed to the executor. Beyond the in-flight bound of an
// origin, exchanges wait in order before they reach libcurl, so their time-out starts only when
// they are sent and a server is never asked for more connections than the bound. Redirects are
// followed here, not by libcurl, so that the policy is exact and a redirect not followed is
// returned as is.
class CurlHttpClient : public HttpClient {
public:
    explicit CurlHttpClient(const HttpClient::Builder::Values& values);
    ~CurlHttpClient() override;
    CurlHttpClient(const CurlHttpClient&) = delete;
    CurlHttpClient& operator=(const CurlHttpClient&) = delete;

    std::optional<std::chrono::milliseconds> connectTimeout() const override;
    Redirect followRedirects() const override;
    HttpVersion version() const override;
    std::shared_ptr<lang::Executor> executor() const override;
    int32_t maxInFlight() const override;

    HttpResponsePtr send(const HttpRequest& request, const BodyHandlerPtr& handler) override;
    lang::Future<HttpResponsePtr> sendAsync(const HttpRequest& request,
                                            const BodyHandlerPtr& handler) override;

    // Stops the I/O thread and joins it; exchanges still running fail with an IoError. Later
    // sends fail at once. Idempotent. Called on the I/O thread itself (the last owner dropped by
    // a continuation), it leaves the thread to end its loop by itself (see lang::WorkerThread).
    void close() override;

    struct Transfer;

private:
    // The transport the I/O thread drives; the thread holds it too, so it outlives the client.
    struct Engine;

    std::shared_ptr<Engine> engine_;
};

} // namespace kelpforge::core::http
