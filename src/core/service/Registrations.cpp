#include "core/service/Registry.hpp"

#include "core/command/impl/HelpCommand.hpp"
#include "core/command/impl/HttpCommand.hpp"
#include "core/http/HttpClientProducer.hpp"
#include "core/json/JsonProducer.hpp"
#include "core/kube/HttpKubeClient.hpp"
#include "core/service/Scheduler.hpp"
#include "core/service/SubstitutorProducer.hpp"
#include "core/service/recipe/ArchiveReader.hpp"
#include "core/service/recipe/ManifestReader.hpp"
#include "core/service/recipe/RequirementService.hpp"
#include "core/service/recipe/VersioningService.hpp"
#include "core/yaml/Yaml2JsonConverter.hpp"
#include "core/yaml/YamlProducer.hpp"

namespace kelpforge::core::service {

// The one registration table of the program: every service, command and observer, in the order
// the launcher meets them.
std::vector<Registration> Registry::defaultTable() {
    using namespace registration;
    auto httpClientProducer =
        shared<http::HttpClientProducer>(http::HttpClientProducer::kClassName);
    httpClientProducer.configHolder = true;
    auto httpKubeClient = shared<kube::HttpKubeClient>(kube::HttpKubeClient::kClassName);
    httpKubeClient.configHolder = true;
    return {
        command<command::impl::HelpCommand>(command::impl::HelpCommand::kClassName, "help"),
        shared<Scheduler>(Scheduler::kClassName),
        shared<SubstitutorProducer>(SubstitutorProducer::kClassName),
        shared<json::JsonProducer>(json::JsonProducer::kClassName),
        shared<yaml::YamlProducer>(yaml::YamlProducer::kClassName),
        shared<yaml::Yaml2JsonConverter>(yaml::Yaml2JsonConverter::kClassName),
        httpClientProducer,
        httpKubeClient,
        shared<recipe::ManifestReader>(recipe::ManifestReader::kClassName),
        shared<recipe::ArchiveReader>(recipe::ArchiveReader::kClassName),
        shared<recipe::RequirementService>(recipe::RequirementService::kClassName),
        shared<recipe::VersioningService>(recipe::VersioningService::kClassName),
        command<command::impl::HttpCommand>(command::impl::HttpCommand::kClassName, "http"),
    };
}

} // namespace kelpforge::core::service
