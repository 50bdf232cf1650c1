/*
 * Makes each shared JSON service on its first request, under one mutex, so that concurrent callers
 * get the same instance; close() ends the binder only if one was made.
 */
#include "core/json/JsonProducer.hpp"

namespace kelpforge::core::json {

std::shared_ptr<JsonProvider> JsonProducer::jsonProvider() {
    std::lock_guard guard(mutex_);
    if (!provider_) {
        provider_ = std::make_shared<JsonProvider>();
    }
    return provider_;
}

std::shared_ptr<JsonBuilderFactory> JsonProducer::jsonBuilderFactory() {
    std::lock_guard guard(mutex_);
    if (!builderFactory_) {
        builderFactory_ = std::make_shared<JsonBuilderFactory>();
    }
    return builderFactory_;
}

std::shared_ptr<Jsonb> JsonProducer::jsonb() {
    std::lock_guard guard(mutex_);
    if (!jsonb_) {
        jsonb_ = std::make_shared<Jsonb>();
    }
    return jsonb_;
}

void JsonProducer::release(Jsonb& binder) noexcept {
    try {
        binder.close();
    } catch (...) {
        // Closing the registry goes on whatever the binder does.
    }
}

void JsonProducer::close() {
    std::shared_ptr<Jsonb> binder;
    {
        std::lock_guard guard(mutex_);
        binder = jsonb_;
    }
    // Runs outside the lock, so a slow close does not hold up the other calls; the copied pointer
    // keeps the binder alive meanwhile.
    if (binder) {
        release(*binder);
    }
}

} // namespace kelpforge::core::json
