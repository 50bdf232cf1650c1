#pragma once

#include "core/http/HttpClient.hpp"
#include "core/json/JsonRecord.hpp"
#include "core/kube/KubeConfig.hpp"
#include "logging/TavoroLogger.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelpforge::core::kube {

// The settings of the cluster connection that decide where and as whom it connects.
struct KubeSettings {
    std::string api = "http://localhost:8080";
    std::optional<std::string> token;   // explicit mode's bearer token
    std::optional<std::string> context; // the context to use instead of the current one
    std::string nameSpace = "default";
    bool validateSSL = true;
};

// Where and as whom the cluster connection talks: the plain outcome of resolving a kubeconfig (or
// the explicit settings), before any client exists.
struct KubeConnection {
    std::string baseApi;
    std::string nameSpace;
    // The Authorization header value; absent when the connection sends none (client certificate,
    // or nothing configured).
    std::optional<std::string> authorization;
    // Absent: the transport's defaults (system trust store, names checked).
    std::optional<http::TlsSettings> tls;
};

// One or several kubeconfig files (or inline text) bound and merged as kubectl merges them: the
// first file to name a cluster, context or user wins for that name, the first non-empty current
// context wins. Relative paths in a file are made absolute against that file's folder, as kubectl
// does; inline text keeps them relative to the working folder.
struct LoadedKubeConfig {
    // One document read: where it comes from, its JSON, and its folder (none for inline text).
    struct Source {
        std::string location;
        json::Json document;
        std::optional<std::filesystem::path> folder;
    };

    std::string location; // for messages: the path, the paths joined by ":", or "in-memory"
    KubeConfig document;
    // Entries that change how to connect and that this tool does not support, by entry name:
    // "exec" and "auth-provider" of users, "proxy-url" of clusters.
    std::map<std::string, std::vector<std::string>> unsupportedUsers;
    std::map<std::string, std::vector<std::string>> unsupportedClusters;

    // Throws InvalidStateError "Can't read '<location>': ..." for a document that does not bind.
    static LoadedKubeConfig merge(const std::vector<Source>& sources);
};

// From the kubeconfig model (or the explicit settings) to a KubeConnection: chooses context,
// cluster, user and namespace, reads the files they name, builds credentials and trust. It opens
// no socket, so every rule can be tested on its own.
class KubeConnectionResolver {
public:
    KubeConnectionResolver(KubeSettings settings, std::shared_ptr<logging::TavoroLogger> log);

    // Explicit mode: the api, token and validateSSL settings.
    KubeConnection resolveExplicit() const;
    // Kubeconfig mode. Throws InvalidArgumentError naming what cannot be found.
    KubeConnection resolve(const LoadedKubeConfig& loaded) const;

    // What the server certificate is checked against, as TLS settings of the transport.
    static http::TlsSettings findTrustManager(const KubeConfig::Cluster& cluster,
                                              const std::optional<std::string>& authorityBytes);
    // The trust that accepts every server certificate chain (host names are still checked).
    static http::TlsSettings newNoopTrustManager();

private:
    // `owner` names the user entry and its kubeconfig in messages.
    void clientCertificate(const KubeConfig::User& user, const std::string& owner,
                           http::TlsSettings& tls) const;

    KubeSettings settings_;
    std::shared_ptr<logging::TavoroLogger> log_;
};

} // namespace kelpforge::core::kube
