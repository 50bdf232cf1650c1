/*
 * Supplies the converter's parser and binder, each settled once on first use: the one passed in,
 * or else the one its producer from the registry gives.
 */
#include "core/yaml/Yaml2JsonConverter.hpp"

#include "core/json/JsonProducer.hpp"
#include "core/yaml/YamlProducer.hpp"

namespace kelpforge::core::yaml {

Yaml2JsonConverter::Yaml2JsonConverter(service::Registry& registry)
    : yamlProducer_(registry), jsonProducer_(registry) {}

// Both pointers must be non-null: the producers stay empty here, and the getters would dereference
// them.
Yaml2JsonConverter::Yaml2JsonConverter(std::shared_ptr<YamlParser> yaml,
                                       std::shared_ptr<json::Jsonb> jsonb)
    : yaml_(std::move(yaml)), jsonb_(std::move(jsonb)) {}

const YamlParser& Yaml2JsonConverter::yaml() {
    yamlOnce_.run([this] {
        if (!yaml_) {
            yaml_ = (*yamlProducer_)->yaml();
        }
    });
    return *yaml_;
}

const json::Jsonb& Yaml2JsonConverter::jsonb() {
    jsonbOnce_.run([this] {
        if (!jsonb_) {
            jsonb_ = (*jsonProducer_)->jsonb();
        }
    });
    return *jsonb_;
}

} // namespace kelpforge::core::yaml
