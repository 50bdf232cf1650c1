/*
 * Answers a credential lookup by server id through the Maven client, handing on the username and
 * the password it has already decrypted; an unknown id gives an absent result.
 */
#include "core/service/maven/MavenServerCredentials.hpp"

#include "core/service/maven/Maven.hpp"

namespace kelpforge::core::service::maven {

MavenServerCredentials::MavenServerCredentials(Registry& registry) : maven_(registry) {}

std::optional<lang::placeholder::MavenServers::Credentials>
MavenServerCredentials::findServer(const std::string& id) {
    auto server = maven_->findServerPassword(id);
    if (!server) {
        return std::nullopt;
    }
    return Credentials{server->username, server->password};
}

} // namespace kelpforge::core::service::maven
