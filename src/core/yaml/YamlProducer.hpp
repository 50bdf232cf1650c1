#pragma once

#include "core/yaml/YamlParser.hpp"

#include <memory>

namespace kelpforge::core::yaml {

// Produces the YAML parser; its one consumer is the shared Yaml2JsonConverter.
class YamlProducer {
public:
    static constexpr const char* kClassName = "io.tavoro.kelpforge.core.yaml.YamlProducer";

    // A new parser with the default settings.
    std::shared_ptr<YamlParser> yaml() const { return std::make_shared<YamlParser>(); }
};

} // namespace kelpforge::core::yaml
