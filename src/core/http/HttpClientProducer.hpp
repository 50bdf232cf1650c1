#pragma once

#include "core/configuration/ConfigHolder.hpp"
#include "core/configuration/Option.hpp"
#include "core/http/HttpClient.hpp"
#include "core/lang/ThreadPool.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelpforge::core::service {
class Registry;
}

namespace kelpforge::core::http {

class CurlHttpClient;

// Makes, on first use, the one shared HTTP client of the run (Maven downloads, uploads, and the
// settings the cluster connection copies) and disposes of it, with its worker pool, at registry
// close.
class HttpClientProducer : public configuration::ConfigHolder {
public:
    static constexpr const char* kClassName = "io.tavoro.kelpforge.core.http.HttpClientProducer";

    HttpClientProducer() = default;
    explicit HttpClientProducer(service::Registry&) {}
    ~HttpClientProducer() override;

    static const configuration::OptionTable<HttpClientProducer>& options();

    // The shared client, created by the first call; throws InvalidArgumentError for a bad
    // setting (and creates nothing, so a later call tries again).
    std::shared_ptr<HttpClient> httpClient();
    // The disposer: stops the client's transport, then its dedicated pool (waiting at most two
    // seconds), or the process-wide default pool it used. Nothing happens when no client was made.
    void close();

    int32_t threads() const { return threads_; }

private:
    int32_t threads_ = -1;
    std::string forcedHttpVersion_ = "none";
    std::string connectTimeout_ = "none";
    std::string followRedirects_ = "NORMAL";
    int32_t maxInFlight_ = 64;

    std::mutex lock_; // guards client_ and pool_
    std::shared_ptr<CurlHttpClient> client_;
    std::shared_ptr<lang::ThreadPool> pool_;
    bool usesCommonPool_ = false;
};

} // namespace kelpforge::core::http
