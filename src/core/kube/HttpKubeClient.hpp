#pragma once

#include "core/configuration/ConfigHolder.hpp"
#include "core/configuration/Option.hpp"
#include "core/http/DelegatingClient.hpp"
#include "core/http/HttpClient.hpp"
#include "core/kube/KubeConfig.hpp"
#include "core/kube/KubeConnectionResolver.hpp"
#include "core/kube/Pem.hpp"
#include "core/service/Lazy.hpp"
#include "logging/TavoroLogger.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelpforge::core::http {
class HttpClientProducer;
}
namespace kelpforge::core::yaml {
class Yaml2JsonConverter;
}

namespace kelpforge::core::kube {

// The one connection to the Kubernetes API server: every cluster request of the program goes
// through execute(). Created on first use; its start-up reads the kubeconfig (or the explicit
// settings), chooses authentication, trust and proxy, and builds its own libcurl client with the
// shared client's executor, time-out, redirect policy and version.
class HttpKubeClient : public configuration::ConfigHolder {
public:
    static constexpr const char* kClassName = "io.tavoro.kelpforge.core.kube.HttpKubeClient";

    using PEM = kube::PEM;

    // One HTTP proxy for every cluster request, HTTPS through a tunnel.
    struct FixedProxySelector {
        std::string host;
        int32_t port = 0;
    };

    // Proxy credentials; libcurl hands them to the proxy only (Proxy-Authorization), never to the
    // API server, whatever it answers.
    struct ProxyCredentialsAuthenticator {
        std::string username;
        std::string password;
    };

    // Fires OnKubeRequest for each request it sends, then sends it.
    class EventFiringClient : public http::DelegatingClient {
    public:
        EventFiringClient(std::shared_ptr<http::HttpClient> delegate, HttpKubeClient& owner);
        lang::Future<http::HttpResponsePtr> sendAsync(const http::HttpRequest& request,
                                                      const http::BodyHandlerPtr& handler) override;

    private:
        HttpKubeClient& owner_;
    };

    explicit HttpKubeClient(service::Registry& registry);
    ~HttpKubeClient() override;
    HttpKubeClient(const HttpKubeClient&) = delete;
    HttpKubeClient& operator=(const HttpKubeClient&) = delete;

    static const configuration::OptionTable<HttpKubeClient>& options();

    // Start-up: client settings, kubeconfig or explicit mode, proxy, the decorator chain.
    void init();
    // Stops the chain's own threads (rate limiter, transport) at registry close.
    void close();

    // Sends one request: the URL is used as is when it starts with "http:" or "https:", else put
    // after the base API address. The body is read as UTF-8 text; any status completes normally.
    // Throws InvalidArgumentError at once for a URL that is not valid.
    lang::Future<http::HttpResponsePtr> execute(http::HttpRequest::Builder builder,
                                                const std::string& url);
    const std::string& getBaseApi() const { return baseApi_; }
    std::shared_ptr<http::HttpClient> getClient() const { return client_; }
    const KubeConfig& getLoadedKubeConfig() const { return *loadedKubeConfig_; }
    const std::string& getNamespace() const { return namespace_; }
    bool isDryRun() const { return dryRun_; }
    bool isSkipDryRunForGet() const { return skipDryRunForGet_; }
    bool isVerbose() const { return verbose_; }
    // The request as sent: absolute URL, authentication (only for the API server's own scheme,
    // host and port) and time-out.
    http::HttpRequest prepareRequest(http::HttpRequest::Builder builder,
                                     const std::string& url) const;

private:
    using SetAuth = std::function<void(http::HttpRequest::Builder&)>;

    // A kubeconfig text and where it comes from (its folder: none for inline text).
    struct Text {
        std::string location;
        std::string content;
        std::optional<std::filesystem::path> folder;
    };

    KubeSettings settings() const;
    // Kubeconfig or explicit mode, authentication and TLS, through the resolver.
    http::HttpClient::Builder& doConfigure(http::HttpClient::Builder& builder);
    // The kubeconfig the setting names (file, list of files, inline text, the user's own), or
    // nothing for explicit mode.
    std::optional<LoadedKubeConfig> loadKubeconfig();
    LoadedKubeConfig loadFiles(const std::vector<std::filesystem::path>& paths);
    LoadedKubeConfig load(const std::vector<Text>& texts);
    void configureProxy(http::HttpClient::Builder& builder);

    service::Lazy<http::HttpClientProducer> httpClientProducer_;
    service::Lazy<yaml::Yaml2JsonConverter> yaml2json_;
    service::Events events_;
    std::shared_ptr<logging::TavoroLogger> log_;

    // Settings.
    std::string kubeconfig_ = "auto";
    std::string api_;
    std::string token_;
    std::string context_;
    std::string namespaceSetting_ = "default";
    bool validateSSL_ = true;
    std::string proxyHost_;
    int32_t proxyPort_ = 3128;
    std::string proxyUsername_;
    std::string proxyPassword_;
    bool setProxySystemProperties_ = true;
    int64_t httpTimeout_ = 60000;
    bool dryRun_ = false;
    bool verbose_ = false;
    bool skipDryRunForGet_ = false;
    bool rateLimiterEnabled_ = false;
    int32_t rateLimiterPermits_ = 100;
    int32_t rateLimiterWindow_ = 1000;

    // Set-up state, fixed once init() returned.
    std::optional<std::chrono::milliseconds> timeoutDuration_;
    SetAuth setAuth_;
    std::string baseApi_;
    std::string namespace_;
    std::optional<KubeConfig> loadedKubeConfig_;
    std::shared_ptr<http::HttpClient> transport_;
    std::shared_ptr<http::HttpClient> client_;
    bool closed_ = false;
};

} // namespace kelpforge::core::kube
