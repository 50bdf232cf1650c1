#pragma once

#include "core/lang/placeholder/SubstitutorProducer.hpp"
#include "core/service/Lazy.hpp"

namespace kelpforge::core::service::maven {

class Maven;

// The Maven settings' servers as the credential placeholder functions read them; the Maven
// client is created on the first such placeholder.
class MavenServerCredentials : public lang::placeholder::MavenServers {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.service.maven.MavenServerCredentials";

    explicit MavenServerCredentials(Registry& registry);

    std::optional<Credentials> findServer(const std::string& id) override;

private:
    Lazy<Maven> maven_;
};

} // namespace kelpforge::core::service::maven
