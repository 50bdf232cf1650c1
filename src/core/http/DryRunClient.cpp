/*
 * Decides per request whether to forward it to the wrapped client or to answer with a locally
 * built mock. Both send paths share that decision and the mock's construction; the body handler
 * runs only when the mock's body is read, so its failure surfaces there, not in the send.
 */
#include "core/http/DryRunClient.hpp"

#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"

namespace kelpforge::core::http {

DryRunClient::DryRunClient(std::shared_ptr<HttpClient> delegate, bool skipGet)
    : DelegatingClient(std::move(delegate)), skipGet_(skipGet) {}

// With skipGet set, "GET" and "get" are forwarded while "HEAD" is mocked; without it, all are
// mocked.
bool DryRunClient::passthrough(const HttpRequest& request) const {
    return skipGet_ && util::text::equalsIgnoreCase(request.method(), "GET");
}

std::shared_ptr<DryRunClient::MockResponse>
DryRunClient::mockResponse(const HttpRequest& request, const BodyHandlerPtr& handler) const {
    return std::make_shared<MockResponse>(request, handler);
}

HttpResponsePtr DryRunClient::send(const HttpRequest& request, const BodyHandlerPtr& handler) {
    if (passthrough(request)) {
        return DelegatingClient::send(request, handler);
    }
    return mockResponse(request, handler);
}

lang::Future<HttpResponsePtr> DryRunClient::sendAsync(const HttpRequest& request,
                                                      const BodyHandlerPtr& handler) {
    if (passthrough(request)) {
        return DelegatingClient::sendAsync(request, handler);
    }
    HttpResponsePtr mock = mockResponse(request, handler);
    auto executor = this->executor();
    if (!executor) {
        return lang::Future<HttpResponsePtr>::completed(mock);
    }
    lang::Promise<HttpResponsePtr> promise;
    try {
        executor->execute([promise, mock] { promise.complete(mock); });
    } catch (...) {
        // The task was not accepted, so completing here keeps the caller's future from staying
        // pending.
        promise.complete(mock);
    }
    return promise.future();
}

// A null handler becomes a discarding one, so body() can use it unconditionally.
DryRunClient::MockResponse::MockResponse(HttpRequest request, BodyHandlerPtr handler)
    : request_(std::move(request)), headers_{{"X-Dry-Run", "true"}},
      handler_(handler ? std::move(handler) : BodyHandlers::discarding()) {}

ResponseBody DryRunClient::MockResponse::body() const {
    try {
        auto subscriber = handler_->apply(statusCode(), headers_);
        // The subscriber gets its single chunk, then the completion signal, before its result is
        // taken.
        subscriber->onNext("{}");
        subscriber->onComplete();
        return subscriber->body();
    } catch (...) {
        throw util::InvalidStateError("Can't build the dry-run body of " + toString(),
                                      std::current_exception());
    }
}

} // namespace kelpforge::core::http
