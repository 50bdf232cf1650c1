#pragma once

#include "core/descriptor/Manifest.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kelpforge::core::service {
class Registry;
}
namespace kelpforge::core::configuration {
class Config;
}

namespace kelpforge::core::service::alveolus {

// Decides an `includeIf` of a manifest from the environment and the layered configuration, read
// again at every call, so one instance serves every thread.
class ConditionEvaluator {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.service.alveolus.ConditionEvaluator";

    explicit ConditionEvaluator(Registry& registry);
    explicit ConditionEvaluator(const configuration::Config& config) : config_(&config) {}

    // Absent conditions hold.
    bool test(const std::optional<descriptor::Manifest::Conditions>& conditions) const;

    bool evaluate(const descriptor::Manifest::Condition& condition) const;
    // A configuration key for SYSTEM_PROPERTY, else an environment variable; "" when unset.
    std::string read(descriptor::Manifest::ConditionType type, const std::string& key) const;
    static std::string toValue(const std::optional<std::string>& value);
    static bool toOperator(descriptor::Manifest::ConditionOperator op,
                           const std::vector<bool>& results);

private:
    const configuration::Config* config_;
};

} // namespace kelpforge::core::service::alveolus
