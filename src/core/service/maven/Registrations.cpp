/*
 * Lists this package's shared services: Maven together with ConfigHolder, and
 * MavenServerCredentials together with MavenServers, the interface through which placeholder
 * functions read credentials.
 */
#include "core/service/maven/Registrations.hpp"

#include "core/configuration/ConfigHolder.hpp"
#include "core/service/maven/Maven.hpp"
#include "core/service/maven/MavenServerCredentials.hpp"

namespace kelpforge::core::service::maven {

std::vector<service::Registration> registrations() {
    using namespace service::registration;
    return {
        shared<Maven, configuration::ConfigHolder>(),
        shared<MavenServerCredentials, lang::placeholder::MavenServers>(),
    };
}

} // namespace kelpforge::core::service::maven
