#pragma once

#include "core/json/JsonProvider.hpp"
#include "core/json/JsonRecord.hpp"

#include <atomic>
#include <string>
#include <string_view>
#include <type_traits>

namespace kelpforge::core::json {

// The shared JSON binder: JSON text or values to and from records (through their field tables),
// lists, maps, texts, numbers and JSON values. Record members are written in lexicographic order
// of their JSON names, absent ones left out; output is compact UTF-8. Stateless apart from the
// closed flag, so one binder serves every thread.
class Jsonb {
public:
    // Throws InvalidArgumentError when the text is not JSON or does not fit T.
    template <class T>
    T fromJson(std::string_view text) const {
        if constexpr (std::is_same_v<T, Json>) {
            // Binding a document to a document would copy it whole.
            return provider_.read(text);
        } else {
            return json::fromJsonValue<T>(provider_.read(text));
        }
    }
    template <class T>
    T fromJsonValue(const Json& value) const {
        return json::fromJsonValue<T>(value);
    }

    template <class T>
    Json toJsonValue(const T& value) const {
        return json::toJsonValue(value);
    }
    template <class T>
    std::string toJson(const T& value) const {
        return provider_.write(json::toJsonValue(value));
    }
    // The pretty layout of JsonProvider::writePretty.
    template <class T>
    std::string toPrettyJson(const T& value) const {
        return provider_.writePretty(json::toJsonValue(value));
    }

    void close() { closed_.store(true); }
    bool closed() const { return closed_.load(); }

private:
    JsonProvider provider_;
    std::atomic<bool> closed_{false};
};

} // namespace kelpforge::core::json
