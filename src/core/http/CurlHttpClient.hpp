#pragma once

#include "core/http/HttpClient.hpp"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kelpforge::core::http {

// The platform client on libcurl: one multi handle driven by one I/O thread (started by the first
// exchange) runs every exchange of this client, so connections (and HTTP/2 streams) are shared
// across requests; finished exchanges are handed to the executor. Redirects are followed here,
// not by libcurl, so that the policy is exact and a redirect not followed is returned as is.
class CurlHttpClient : public HttpClient {
public:
    explicit CurlHttpClient(const HttpClient::Builder::Values& values);
    ~CurlHttpClient() override;
    CurlHttpClient(const CurlHttpClient&) = delete;
    CurlHttpClient& operator=(const CurlHttpClient&) = delete;

    std::optional<std::chrono::milliseconds> connectTimeout() const override {
        return values_.connectTimeout;
    }
    Redirect followRedirects() const override { return values_.redirect; }
    HttpVersion version() const override { return values_.version; }
    std::shared_ptr<lang::Executor> executor() const override { return values_.executor; }

    HttpResponsePtr send(const HttpRequest& request, const BodyHandlerPtr& handler) override;
    lang::Future<HttpResponsePtr> sendAsync(const HttpRequest& request,
                                            const BodyHandlerPtr& handler) override;

    // Stops the I/O thread and joins it; exchanges still running fail with an IoError. Later
    // sends fail at once. Idempotent.
    void close() override;

    struct Transfer;

private:
    void loop();
    void* newHandle();
    void startTransfer(Transfer& transfer);
    void finish(Transfer* transfer, int code);
    void deliver(lang::Promise<HttpResponsePtr> promise, HttpResponsePtr response,
                 std::exception_ptr error);
    void release(Transfer* transfer);
    void flushCompleted();

    struct Completion {
        lang::Promise<HttpResponsePtr> promise;
        HttpResponsePtr response;
        std::exception_ptr error;
    };

    HttpClient::Builder::Values values_;
    std::string keyPem_; // the client key as PEM, kept for the whole life of the client

    void* multi_ = nullptr;
    void* plainHeaders_ = nullptr; // the header list of a request without headers
    std::mutex mutex_;             // guards incoming_, started_, closed_ and the I/O thread's start
    std::deque<std::unique_ptr<Transfer>> incoming_;
    bool started_ = false;
    bool closed_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> polling_{false}; // the I/O thread is (about to be) waiting in poll
    std::thread io_;
    // Owned by the I/O thread only.
    std::vector<std::unique_ptr<Transfer>> active_;
    std::vector<void*> idleHandles_;
    std::vector<Completion> completed_; // finished exchanges not yet handed to the executor
    size_t maxConnects_ = 8;            // the connection cache's size: the most ever in flight
};

} // namespace kelpforge::core::http
