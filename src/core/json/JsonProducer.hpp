#pragma once

#include "core/json/JsonBuilderFactory.hpp"
#include "core/json/JsonProvider.hpp"
#include "core/json/Jsonb.hpp"

#include <memory>
#include <mutex>

namespace kelpforge::core::json {

// Produces the run's shared JSON provider, builder factory and binder on first use, and disposes
// of the binder when the registry closes. Reads no configuration.
class JsonProducer {
public:
    static constexpr const char* kClassName = "io.tavoro.kelpforge.core.json.JsonProducer";

    std::shared_ptr<JsonProvider> jsonProvider();
    std::shared_ptr<JsonBuilderFactory> jsonBuilderFactory();
    std::shared_ptr<Jsonb> jsonb();

    // Closes the binder; an error while closing is ignored so the registry's close goes on.
    static void release(Jsonb& binder) noexcept;

    // Registry close.
    void close();

private:
    std::mutex mutex_; // guards the three services below
    std::shared_ptr<JsonProvider> provider_;
    std::shared_ptr<JsonBuilderFactory> builderFactory_;
    std::shared_ptr<Jsonb> jsonb_;
};

} // namespace kelpforge::core::json
