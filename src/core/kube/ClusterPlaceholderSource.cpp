/*
 * Answers placeholder lookups from the cluster connection: the namespace comes from the HTTP
 * client, the cluster list and the secrets from the Kubernetes client. The first two are read
 * directly from what the connection loaded, while a secret entry takes two chained requests, first
 * the service account, then one secret it lists. A field that is absent or of another type gives
 * an empty result, not an error.
 */
#include "core/kube/ClusterPlaceholderSource.hpp"

#include "core/kube/HttpKubeClient.hpp"
#include "core/kube/KubeClient.hpp"
#include "core/kube/KubeConfig.hpp"

#include <algorithm>

namespace kelpforge::core::kube {

ClusterPlaceholderSource::ClusterPlaceholderSource(service::Registry& registry)
    : api_(registry), kubeClient_(registry) {}

std::string ClusterPlaceholderSource::kubernetesNamespace() {
    return api_->getNamespace();
}

std::vector<lang::placeholder::ClusterPlaceholders::Cluster> ClusterPlaceholderSource::clusters() {
    std::vector<Cluster> out;
    const auto& named = kubeClient_->getLoadedKubeConfig().getClusters();
    if (!named) {
        return out;
    }
    for (const auto& entry : *named) {
        std::string server;
        // An entry without a name or server is kept with an empty text in that place, so the
        // result has as many clusters, in the same order, as the kubeconfig.
        if (entry.getCluster() && entry.getCluster()->getServer()) {
            server = *entry.getCluster()->getServer();
        }
        out.push_back({entry.getName().value_or(""), server});
    }
    return out;
}

lang::Future<std::optional<std::string>>
ClusterPlaceholderSource::secretEntry(const std::string& nameSpace, const std::string& account,
                                      const std::string& prefix, const std::string& key) {
    auto client = kubeClient_.get();
    // The continuations may run after this method has returned, so they hold copies of the
    // arguments, not references.
    return client->findServiceAccount(nameSpace, account)
        .compose([client, nameSpace, prefix](const json::Json& serviceAccount) {
            std::optional<std::string> first;
            auto secrets = serviceAccount.find("secrets");
            if (secrets != serviceAccount.end() && secrets->is_array()) {
                for (const auto& secret : *secrets) {
                    if (!secret.is_object()) {
                        continue;
                    }
                    auto name = secret.find("name");
                    if (name == secret.end() || !name->is_string()) {
                        continue;
                    }
                    const auto& text = name->get_ref<const std::string&>();
                    // Takes the smallest matching name, so the choice does not depend on the order
                    // of the list: with the prefix "bot-token-", the names "bot-token-x" and
                    // "bot-token-c" give "bot-token-c" whichever comes first.
                    if (text.starts_with(prefix) && (!first || text < *first)) {
                        first = text;
                    }
                }
            }
            if (!first) {
                return lang::Future<std::optional<json::Json>>::completed(std::nullopt);
            }
            return client->findSecret(nameSpace, *first).then([](const json::Json& secret) {
                return std::optional<json::Json>(secret);
            });
        })
        .then([key](const std::optional<json::Json>& secret) -> std::optional<std::string> {
            if (!secret) {
                return std::nullopt;
            }
            auto data = secret->find("data");
            if (data == secret->end() || !data->is_object()) {
                return std::nullopt;
            }
            auto entry = data->find(key);
            if (entry == data->end() || !entry->is_string()) {
                return std::nullopt;
            }
            // Handed out as the secret stores it: Kubernetes keeps data values in Base64, and
            // nothing here decodes them.
            return entry->get<std::string>();
        });
}

} // namespace kelpforge::core::kube
