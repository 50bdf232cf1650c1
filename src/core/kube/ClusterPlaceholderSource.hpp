#pragma once

#include "core/lang/placeholder/SubstitutorProducer.hpp"
#include "core/service/Lazy.hpp"

namespace kelpforge::core::kube {

class HttpKubeClient;
class KubeClient;

// The cluster side of the placeholder functions: the namespace, the kubeconfig's clusters and
// the service-account secret reads. The cluster services are created on the first call.
class ClusterPlaceholderSource : public lang::placeholder::ClusterPlaceholders {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.kube.ClusterPlaceholderSource";

    explicit ClusterPlaceholderSource(service::Registry& registry);

    std::string kubernetesNamespace() override;
    std::vector<Cluster> clusters() override;
    lang::Future<std::optional<std::string>> secretEntry(const std::string& nameSpace,
                                                         const std::string& account,
                                                         const std::string& prefix,
                                                         const std::string& key) override;

private:
    service::Lazy<HttpKubeClient> api_;
    service::Lazy<KubeClient> kubeClient_;
};

} // namespace kelpforge::core::kube
