#include "core/kube/Registrations.hpp"

#include "core/configuration/ConfigHolder.hpp"
#include "core/kube/HttpKubeClient.hpp"

namespace kelpforge::core::kube {

std::vector<service::Registration> registrations() {
    using namespace service::registration;
    return {
        shared<HttpKubeClient, configuration::ConfigHolder>(HttpKubeClient::kClassName),
    };
}

} // namespace kelpforge::core::kube
