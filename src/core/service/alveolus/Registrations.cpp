/*
 * Builds the list of four service rows, all made by the same shared helper; a fresh list is
 * returned at each call, so the caller owns it.
 */
#include "core/service/alveolus/Registrations.hpp"

#include "core/service/alveolus/AlveolusHandler.hpp"
#include "core/service/alveolus/ConditionAwaiter.hpp"
#include "core/service/alveolus/ConditionEvaluator.hpp"
#include "core/service/alveolus/ConditionJsonEvaluator.hpp"

namespace kelpforge::core::service::alveolus {

std::vector<service::Registration> registrations() {
    using namespace service::registration;
    return {
        shared<ConditionEvaluator>(),
        shared<AlveolusHandler>(),
        shared<ConditionJsonEvaluator>(),
        shared<ConditionAwaiter>(),
    };
}

} // namespace kelpforge::core::service::alveolus
