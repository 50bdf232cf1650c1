/*
 * Forwards sends and settings unchanged to the same method of the wrapped client, so a subclass
 * overrides only what it changes and calls these versions to go on down the stack. Closing goes
 * through a separate hook, which lets the wrapped client decide whether it closes.
 */
#include "core/http/DelegatingClient.hpp"

#include "core/util/Errors.hpp"

namespace kelpforge::core::http {

DelegatingClient::DelegatingClient(std::shared_ptr<HttpClient> delegate)
    : delegate_(std::move(delegate)) {
    // Tests the member because the parameter has already been moved from; the other methods
    // dereference it with no null check.
    if (!delegate_) {
        throw util::InvalidArgumentError("A client decorator needs a client to wrap");
    }
}

void DelegatingClient::close() {
    delegate_->closeFromDecorator();
}

std::optional<std::chrono::milliseconds> DelegatingClient::connectTimeout() const {
    return delegate_->connectTimeout();
}

HttpClient::Redirect DelegatingClient::followRedirects() const {
    return delegate_->followRedirects();
}

HttpVersion DelegatingClient::version() const {
    return delegate_->version();
}

std::shared_ptr<lang::Executor> DelegatingClient::executor() const {
    return delegate_->executor();
}

HttpResponsePtr DelegatingClient::send(const HttpRequest& request, const BodyHandlerPtr& handler) {
    return delegate_->send(request, handler);
}

lang::Future<HttpResponsePtr> DelegatingClient::sendAsync(const HttpRequest& request,
                                                          const BodyHandlerPtr& handler) {
    return delegate_->sendAsync(request, handler);
}

} // namespace kelpforge::core::http
