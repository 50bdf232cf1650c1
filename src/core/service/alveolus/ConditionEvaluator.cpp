/*
 * Settles a manifest's conditions by plain text comparison. Each condition sets its expected text
 * against what the configuration or the process environment holds for its key, may flip the
 * outcome, and the group's operator then folds the outcomes into one answer.
 */
#include "core/service/alveolus/ConditionEvaluator.hpp"

#include "core/configuration/Config.hpp"
#include "core/service/Registry.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace kelpforge::core::service::alveolus {

using descriptor::Manifest;

ConditionEvaluator::ConditionEvaluator(Registry& registry) : config_(&registry.config()) {}

bool ConditionEvaluator::test(const std::optional<Manifest::Conditions>& conditions) const {
    if (!conditions) {
        return true;
    }
    std::vector<bool> results;
    if (const auto& list = conditions->getConditions()) {
        for (const auto& condition : *list) {
            results.push_back(evaluate(condition));
        }
    }
    // An absent or empty list leaves no results: ANY then gives false, the other case true.
    return toOperator(conditions->getOperator(), results);
}

bool ConditionEvaluator::toOperator(Manifest::ConditionOperator op,
                                    const std::vector<bool>& results) {
    if (op == Manifest::ConditionOperator::ANY) {
        return std::any_of(results.begin(), results.end(), [](bool r) { return r; });
    }
    return std::all_of(results.begin(), results.end(), [](bool r) { return r; });
}

bool ConditionEvaluator::evaluate(const Manifest::Condition& condition) const {
    const auto& key = condition.getKey();
    bool outcome = true;
    // An empty or blank key reads nothing and counts as met, so with negate it gives false.
    if (key && !std::all_of(key->begin(), key->end(),
                            [](unsigned char c) { return std::isspace(c) != 0; })) {
        // The match is exact and case-sensitive. A condition without a value expects "true", so a
        // variable set to "TRUE" does not meet it.
        outcome = toValue(condition.getValue()) == read(condition.getType(), *key);
    }
    return condition.isNegate() ? !outcome : outcome;
}

std::string ConditionEvaluator::read(Manifest::ConditionType type, const std::string& key) const {
    if (type == Manifest::ConditionType::SYSTEM_PROPERTY) {
        return config_->getValue(key).value_or("");
    }
    const char* value = std::getenv(key.c_str());
    return value ? value : "";
}

std::string ConditionEvaluator::toValue(const std::optional<std::string>& value) {
    return value.value_or("true");
}

} // namespace kelpforge::core::service::alveolus
