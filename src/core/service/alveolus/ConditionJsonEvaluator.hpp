#pragma once

#include "core/descriptor/Manifest.hpp"
#include "core/json/JsonRecord.hpp"
#include "core/service/Lazy.hpp"
#include "logging/TavoroLogger.hpp"

#include <memory>
#include <optional>
#include <string>

namespace kelpforge::core::json {
class JsonProducer;
}

namespace kelpforge::core::service::alveolus {

// Decides whether one await condition holds on the JSON of one live object. Holds no state
// between calls, so one instance serves every thread.
class ConditionJsonEvaluator {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.service.alveolus.ConditionJsonEvaluator";

    using Manifest = descriptor::Manifest;

    explicit ConditionJsonEvaluator(Registry& registry);

    // Raises when the condition cannot be decided on this object (pointer that designates
    // nothing, no `/status/conditions` array, an element of the wrong shape, no `type`, CONTAINS
    // without a value); the caller turns that into an answer.
    bool evaluate(const Manifest::AwaitCondition& condition, const json::Json& object) const;

    // `expected` is the condition's value, `actual` the stringified value the pointer designates.
    static bool evaluate(Manifest::JsonPointerOperator op,
                         const std::optional<std::string>& expected, const std::string& actual);
    // A string's content (no quotes), any other value as compact JSON; null gives absent.
    std::optional<std::string> stringify(const json::Json* value) const;

    // "Kind namespace/name" (or "Kind name") of a live object, for log lines that must not
    // show its content.
    static std::string objectName(const json::Json& object);

private:
    bool evaluateStatusCondition(const Manifest::AwaitCondition& condition,
                                 const json::Json& object) const;

    std::shared_ptr<logging::TavoroLogger> logger_;
    Lazy<json::JsonProducer> jsonProducer_;
};

} // namespace kelpforge::core::service::alveolus
