#pragma once

#include "core/json/Jsonb.hpp"
#include "core/service/Lazy.hpp"
#include "core/util/Once.hpp"
#include "core/yaml/YamlParser.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

namespace kelpforge::core::json {
class JsonProducer;
}

namespace kelpforge::core::yaml {

class YamlProducer;

// Turns YAML text (or JSON text, which is YAML too) into any type the JSON binder binds. A text
// of several documents becomes the JSON array of them when a JSON value is asked for; any other
// type gets the several-documents error. Safe to call from several threads at once: every
// conversion uses its own parser state.
class Yaml2JsonConverter {
public:
    static constexpr const char* kClassName = "io.tavoro.kelpforge.core.yaml.Yaml2JsonConverter";

    // The parser and the binder are taken from the registry at first use.
    explicit Yaml2JsonConverter(service::Registry& registry);
    Yaml2JsonConverter(std::shared_ptr<YamlParser> yaml, std::shared_ptr<json::Jsonb> jsonb);

    // One document gives its value (an empty text gives JSON null); several give an array for
    // json::Json and a SeveralDocumentsError otherwise. Syntax and binding errors pass unchanged.
    template <class T>
    T convert(std::string_view text) {
        auto documents = yaml().loadAll(text);
        if (documents.size() > 1) {
            if constexpr (std::is_same_v<T, json::Json>) {
                json::Json array = json::Json::array();
                auto& items = array.get_ref<json::Json::array_t&>();
                items.reserve(documents.size());
                for (auto& document : documents) {
                    items.push_back(std::move(document));
                }
                return array;
            } else {
                throw SeveralDocumentsError(documents.size());
            }
        }
        json::Json value = documents.empty() ? json::Json() : std::move(documents.front());
        if constexpr (std::is_same_v<T, json::Json>) {
            return value;
        } else {
            return jsonb().fromJsonValue<T>(value);
        }
    }

private:
    const YamlParser& yaml();
    const json::Jsonb& jsonb();

    std::optional<service::Lazy<YamlProducer>> yamlProducer_;
    std::optional<service::Lazy<json::JsonProducer>> jsonProducer_;
    util::Once yamlOnce_;
    util::Once jsonbOnce_;
    std::shared_ptr<YamlParser> yaml_;   // written once under yamlOnce_
    std::shared_ptr<json::Jsonb> jsonb_; // written once under jsonbOnce_
};

} // namespace kelpforge::core::yaml
