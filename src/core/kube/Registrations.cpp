/*
 * Builds the list of service registrations for the cluster connection; each call creates a new
 * vector, two of its entries being declared with the configuration holder and one with the cluster
 * placeholders as second type.
 */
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
        shared<HttpKubeClient, configuration::ConfigHolder>(),
        shared<KubeClient, configuration::ConfigHolder>(),
        shared<ApiPreloader>(),
        shared<ClusterPlaceholderSource, lang::placeholder::ClusterPlaceholders>(),
    };
}

} // namespace kelpforge::core::kube
