#pragma once

#include "core/http/HttpClient.hpp"

#include <memory>

namespace kelpforge::core::http {

// The base of every client decorator: forwards every operation to the client it wraps, which it
// does not own. Subclasses override the sending operations (and close, to release their own
// resources before calling this one).
class DelegatingClient : public HttpClient {
public:
    explicit DelegatingClient(std::shared_ptr<HttpClient> delegate);

    const std::shared_ptr<HttpClient>& delegate() const { return delegate_; }

    // Closes the wrapped client when it is itself a decorator, so closing the outermost decorator
    // closes the whole stack; the transport at the bottom is never closed here.
    void close() override;
    void closeFromDecorator() final { close(); }

    std::optional<std::chrono::milliseconds> connectTimeout() const override;
    Redirect followRedirects() const override;
    HttpVersion version() const override;
    std::shared_ptr<lang::Executor> executor() const override;
    int32_t maxInFlight() const override { return delegate_->maxInFlight(); }
    HttpResponsePtr send(const HttpRequest& request, const BodyHandlerPtr& handler) override;
    lang::Future<HttpResponsePtr> sendAsync(const HttpRequest& request,
                                            const BodyHandlerPtr& handler) override;

private:
    const std::shared_ptr<HttpClient> delegate_;
};

} // namespace kelpforge::core::http
