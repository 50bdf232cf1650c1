#pragma once

#include "core/http/DelegatingClient.hpp"

namespace kelpforge::core::http {

// Answers requests itself with a fixed mock (status 200, HTTP/1.1, `X-Dry-Run: true`, body "{}")
// instead of sending them; with skipGet, GET requests are sent for real.
class DryRunClient : public DelegatingClient {
public:
    class MockResponse;

    DryRunClient(std::shared_ptr<HttpClient> delegate, bool skipGet);

    HttpResponsePtr send(const HttpRequest& request, const BodyHandlerPtr& handler) override;
    // A mock completes on the client's executor, or at once on the calling thread when the
    // executor refuses the task.
    lang::Future<HttpResponsePtr> sendAsync(const HttpRequest& request,
                                            const BodyHandlerPtr& handler) override;

    bool passthrough(const HttpRequest& request) const;
    std::shared_ptr<MockResponse> mockResponse(const HttpRequest& request,
                                               const BodyHandlerPtr& handler) const;

private:
    const bool skipGet_;
};

// The mock answer. Its body goes through the caller's body handler anew on every read, so text
// gives "{}", a file handler writes "{}" and a discarding one gives nothing.
class DryRunClient::MockResponse : public HttpResponse {
public:
    MockResponse(HttpRequest request, BodyHandlerPtr handler);

    // Throws InvalidStateError, with the handler's failure as cause, when the body handler
    // cannot make the body.
    ResponseBody body() const override;
    const HttpHeaders& headers() const override { return headers_; }
    const HttpRequest& request() const override { return request_; }
    int statusCode() const override { return 200; }
    const std::string& uri() const override { return request_.uri(); }
    HttpVersion version() const override { return HttpVersion::HTTP_1_1; }

private:
    HttpRequest request_;
    HttpHeaders headers_;
    BodyHandlerPtr handler_;
};

} // namespace kelpforge::core::http
