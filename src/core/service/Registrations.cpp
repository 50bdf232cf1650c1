/*
 * Builds a new table of shared rows on each call and creates none of the services, since a row
 * made here holds only their literals, types and function pointers.
 */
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
        shared<Scheduler>(),
        shared<CompletionService>(),
        shared<json::JsonProducer>(),
        shared<yaml::YamlProducer>(),
        shared<yaml::Yaml2JsonConverter>(),
    };
}

} // namespace kelpforge::core::service
