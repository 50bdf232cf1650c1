#pragma once

#include "core/json/JsonRecord.hpp"

#include <map>
#include <string>

namespace kelpforge::core::json {

// Builders of JSON objects and arrays that keep insertion order: adding an existing member
// replaces it in place, a new one goes to the end.
class JsonBuilderFactory {
public:
    class ObjectBuilder {
    public:
        ObjectBuilder& add(const std::string& name, Json value) {
            object_[name] = std::move(value);
            return *this;
        }
        ObjectBuilder& remove(const std::string& name) {
            object_.erase(name);
            return *this;
        }
        Json build() const { return object_; }

    private:
        friend class JsonBuilderFactory;
        explicit ObjectBuilder(Json object) : object_(std::move(object)) {}
        Json object_;
    };

    class ArrayBuilder {
    public:
        ArrayBuilder& add(Json value) {
            array_.push_back(std::move(value));
            return *this;
        }
        Json build() const { return array_; }

    private:
        friend class JsonBuilderFactory;
        explicit ArrayBuilder(Json array) : array_(std::move(array)) {}
        Json array_;
    };

    ObjectBuilder createObjectBuilder() const { return ObjectBuilder(Json::object()); }
    // Filled from a map, in the map's order.
    template <class Map>
    ObjectBuilder createObjectBuilder(const Map& members) const {
        ObjectBuilder builder(Json::object());
        for (const auto& [name, value] : members) {
            builder.add(name, value);
        }
        return builder;
    }
    // Filled from an object, keeping its member order; throws InvalidArgumentError otherwise.
    ObjectBuilder createObjectBuilder(const Json& object) const {
        if (!object.is_object()) {
            throw util::InvalidArgumentError(
                std::string("An object builder needs a JSON object, got ") + object.type_name());
        }
        return ObjectBuilder(object);
    }
    ArrayBuilder createArrayBuilder() const { return ArrayBuilder(Json::array()); }
    ArrayBuilder createArrayBuilder(const Json& array) const {
        if (!array.is_array()) {
            throw util::InvalidArgumentError(
                std::string("An array builder needs a JSON array, got ") + array.type_name());
        }
        return ArrayBuilder(array);
    }
};

} // namespace kelpforge::core::json
