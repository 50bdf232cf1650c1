#include "core/service/Registrations.hpp"

#include "core/json/JsonProducer.hpp"
#include "core/service/CompletionService.hpp"
#include "core/service/Scheduler.hpp"
#include "core/yaml/Yaml2JsonConverter.hpp"
#include "core/yaml/YamlProducer.hpp"

namespace kelpforge::core::service {

std::vector<Registration> registrations() {
    using namespace registration;
    return {
        shared<Scheduler>(Scheduler::kClassName),
        shared<CompletionService>(CompletionService::kClassName),
        shared<json::JsonProducer>(json::JsonProducer::kClassName),
        shared<yaml::YamlProducer>(yaml::YamlProducer::kClassName),
        shared<yaml::Yaml2JsonConverter>(yaml::Yaml2JsonConverter::kClassName),
    };
}

} // namespace kelpforge::core::service
