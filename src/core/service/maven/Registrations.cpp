#include "core/service/maven/Registrations.hpp"

#include "core/configuration/ConfigHolder.hpp"
#include "core/service/maven/Maven.hpp"

namespace kelpforge::core::service::maven {

std::vector<service::Registration> registrations() {
    using namespace service::registration;
    return {
        shared<Maven, configuration::ConfigHolder>(Maven::kClassName),
    };
}

} // namespace kelpforge::core::service::maven
