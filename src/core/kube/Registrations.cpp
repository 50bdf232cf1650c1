#include "core/kube/Registrations.hpp"

#include "core/configuration/ConfigHolder.hpp"
#include "core/kube/ApiPreloader.hpp"
#include "core/kube/ClusterPlaceholderSource.hpp"
#include "core/kube/HttpKubeClient.hpp"
#include "core/kube/KubeClient.hpp"

namespace kelpforge::core::kube {

std::vector<service::Registration> registrations() {
    using namespace service::registration;
    return {
        shared<HttpKubeClient, configuration::ConfigHolder>(HttpKubeClient::kClassName),
        shared<KubeClient, configuration::ConfigHolder>(KubeClient::kClassName),
        shared<ApiPreloader>(ApiPreloader::kClassName),
        shared<ClusterPlaceholderSource, lang::placeholder::ClusterPlaceholders>(
            ClusterPlaceholderSource::kClassName),
    };
}

} // namespace kelpforge::core::kube
