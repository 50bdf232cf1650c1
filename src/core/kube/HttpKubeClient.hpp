#pragma once

#include "core/configuration/ConfigHolder.hpp"
#include "core/configuration/Option.hpp"
#include "core/http/DelegatingClient.hpp"
#include "core/http/HttpClient.hpp"
#include "core/kube/KubeConfig.hpp"
#include "core/kube/KubeConnectionResolver.hpp"
#include "core/kube/Pem.hpp"
#include "core/service/Lazy.hpp"
#include "core/util/Once.hpp"
#include "logging/TavoroLogger.hpp"

#include <atomic>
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
// through execute(). Its set-up reads the kubeconfig (or the explicit settings), chooses
// authentication, trust and proxy, and builds its own libcurl client with the shared client's
// executor, time-out, redirect policy and version. The set-up runs once, on the first call that
// needs the connection: commands that never reach the cluster (lint, process ask only whether
// the client is verbose) neither read the user's kubeconfig nor fail on it.
class HttpKubeClient : public configuration::ConfigHolder {
public:
    static constexpr const char* kClassName = "io.tavoro.kelpforge.core.kube.HttpKubeClient";
    static constexpr const char* kDefaultApi = "http://localhost:8080";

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
        EventFiringClient(std::shared_ptr<http::HttpClient> delegate, const HttpKubeClient& owner);
        lang::Future<http::HttpResponsePtr> sendAsync(const http::HttpRequest& request,
                                                      const http::BodyHandlerPtr& handler) override;

    private:
        const HttpKubeClient& owner_;
    };

    explicit HttpKubeClient(service::Registry& registry);
    ~HttpKubeClient() override;
    HttpKubeClient(const HttpKubeClient&) = delete;
    HttpKubeClient& operator=(const HttpKubeClient&) = delete;

    static const configuration::OptionTable<HttpKubeClient>& options();

    // Stops the chain's own threads (rate limiter, transport) at registry close; no set-up starts
    // after it.
    void close();

    // Sends one request: the URL is used as is when it starts with "http:" or "https:", else put
    // after the base API address. The body is read as UTF-8 text; any status completes normally.
    // Throws InvalidArgumentError at once for a URL that is not valid. This and the four getters
    // below set the connection up when it is not yet: a kubeconfig that cannot be used throws
    // from them.
    lang::Future<http::HttpResponsePtr> execute(http::HttpRequest::Builder builder,
                                                const std::string& url);
    const std::string& getBaseApi() const { return connection().baseApi; }
    std::shared_ptr<http::HttpClient> getClient() const { return connection().client; }
    const KubeConfig& getLoadedKubeConfig() const { return connection().loadedKubeConfig; }
    const std::string& getNamespace() const { return connection().nameSpace; }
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

    // What the set-up makes; fixed once made.
    struct Connection {
        std::optional<std::chrono::milliseconds> timeout;
        SetAuth setAuth = [](http::HttpRequest::Builder&) {};
        std::string baseApi;
        std::string nameSpace;
        KubeConfig loadedKubeConfig;
        std::shared_ptr<http::HttpClient> transport;
        std::shared_ptr<http::HttpClient> client;
        // Set when nothing said where the cluster is: added to every failure to reach it.
        std::string unconfigured;
    };

    // The connection, set up by the first caller; a set-up that throws is tried again by the
    // next one. Throws InvalidStateError when the client was closed before any set-up.
    const Connection& connection() const;
    // Client settings, kubeconfig or explicit mode, proxy, the decorator chain.
    Connection connect() const;
    KubeSettings settings() const;
    // Kubeconfig or explicit mode, authentication and TLS, through the resolver.
    void doConfigure(http::HttpClient::Builder& builder, Connection& connection) const;
    // The kubeconfig the setting names (file, list of files, inline text, the user's own), or
    // nothing for explicit mode.
    std::optional<LoadedKubeConfig> loadKubeconfig() const;
    LoadedKubeConfig loadFiles(const std::vector<std::filesystem::path>& paths) const;
    LoadedKubeConfig load(const std::vector<Text>& texts) const;
    void configureProxy(http::HttpClient::Builder& builder) const;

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

    mutable util::Once connectOnce_;
    mutable std::optional<Connection> connection_;
    std::atomic<bool> closed_{false};
};

} // namespace kelpforge::core::kube
