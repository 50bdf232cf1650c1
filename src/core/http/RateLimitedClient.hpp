#pragma once

#include "core/http/DelegatingClient.hpp"
#include "core/http/RateLimiter.hpp"
#include "core/lang/ScheduledExecutor.hpp"
#include "logging/TavoroLogger.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace kelpforge::core::http {

// Throttles requests with a sliding-window limiter and sends again, after the pause the server
// asks for, a request answered with 429, at most kMaxRetries times: a server that keeps refusing
// ends the request in bounded time, with an error naming it and what was tried. The asynchronous
// send never blocks: delayed attempts run on one scheduler thread, created by the first delay.
// The cluster connection always has one: with the limiter off, it only retries 429 answers.
class RateLimitedClient : public DelegatingClient {
public:
    static constexpr const char* kClassName = "io.tavoro.kelpforge.core.http.RateLimitedClient";
    // As the ecosystem's client libraries retry.
    static constexpr int32_t kMaxRetries = 10;

    RateLimitedClient(std::shared_ptr<HttpClient> delegate,
                      std::shared_ptr<RateLimiter> rateLimiter);
    RateLimitedClient(std::shared_ptr<HttpClient> delegate,
                      std::shared_ptr<RateLimiter> rateLimiter,
                      std::shared_ptr<logging::TavoroLogger> logger);
    // Waits for 429 answers are logged at FINE instead of WARNING: a client that only retries
    // them (its limiter off) would otherwise print a line per refused request of a busy server.
    void quietRetries(bool quiet);
    // Closes the scheduler (not the wrapped client) and waits for its thread.
    ~RateLimitedClient() override;

    HttpResponsePtr send(const HttpRequest& request, const BodyHandlerPtr& handler) override;
    lang::Future<HttpResponsePtr> sendAsync(const HttpRequest& request,
                                            const BodyHandlerPtr& handler) override;
    // Stops the scheduler at once (delayed sends not yet started fail with CancelledError), then
    // closes the wrapped client through the decorator base.
    void close() override;

    // The pause a 429 answer asks for, in milliseconds: Retry-After (an HTTP date or seconds),
    // X-Rate-Limit-Reset-Ms, X-Rate-Limit-Reset (seconds), Rate-Limit-Reset (seconds), else the
    // limiter's window. The first of these present decides; an unreadable value throws
    // InvalidArgumentError. No pause at all (0, negative, a date already past) counts as one
    // window, so a server answering 429 again and again is never asked in a tight loop.
    static int64_t findPause(const HttpResponse& response, const RateLimiter& limiter);
    static bool isRateLimited(const HttpResponse& response) { return response.statusCode() == 429; }

    // Whether the scheduler thread was ever started (for tests and diagnostics).
    bool hasScheduler() const;

private:
    struct State;
    // The pause the headers ask for, 0 or less when they ask for none.
    static int64_t askedPause(const HttpHeaders& headers, const RateLimiter& limiter);
    using SendOperation = std::function<lang::Future<HttpResponsePtr>()>;
    static lang::Future<HttpResponsePtr> wrap(const std::shared_ptr<State>& state, int64_t pause,
                                              const HttpRequest& request, SendOperation send,
                                              int32_t retries);
    // The failure of a request still refused after every retry.
    static std::exception_ptr givenUp(const HttpRequest& request, const HttpResponse& response,
                                      int32_t retries);

    std::shared_ptr<State> state_;
};

} // namespace kelpforge::core::http
