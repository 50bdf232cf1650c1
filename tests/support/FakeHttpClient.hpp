#pragma once

#include "core/http/HttpClient.hpp"
#include "core/http/HttpHeaders.hpp"
#include "core/http/HttpRequest.hpp"
#include "core/http/HttpResponse.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelpforge::support {

// The transport seen from a decorator or a service: answers from a script, in order, then the
// standing answer, and records every request that reached it. Safe to use from several threads.
class FakeHttpClient : public core::http::HttpClient {
public:
    struct Answer {
        int status = 200;
        core::http::HttpHeaders headers;
        std::string body;
    };

    explicit FakeHttpClient(std::shared_ptr<core::lang::Executor> executor = nullptr)
        : executor_(std::move(executor)) {}

    // The next request gets this answer (answers queue up in order).
    void script(Answer answer);
    // The answer once the script is used up (200 with an empty body unless set).
    void answerAlways(Answer answer);

    std::vector<core::http::HttpRequest> requests() const;
    std::vector<std::string> methods() const;

    std::optional<std::chrono::milliseconds> connectTimeout() const override {
        return std::nullopt;
    }
    Redirect followRedirects() const override { return Redirect::NEVER; }
    core::http::HttpVersion version() const override { return core::http::HttpVersion::HTTP_2; }
    std::shared_ptr<core::lang::Executor> executor() const override { return executor_; }
    core::http::HttpResponsePtr send(const core::http::HttpRequest& request,
                                     const core::http::BodyHandlerPtr& handler) override;
    core::lang::Future<core::http::HttpResponsePtr>
    sendAsync(const core::http::HttpRequest& request,
              const core::http::BodyHandlerPtr& handler) override;

private:
    std::shared_ptr<core::lang::Executor> executor_;
    mutable std::mutex mutex_; // guards script_, standing_, requests_
    std::deque<Answer> script_;
    Answer standing_;
    std::vector<core::http::HttpRequest> requests_;
};

} // namespace kelpforge::support
