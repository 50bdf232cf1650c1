#include "core/service/alveolus/Registrations.hpp"

#include "core/service/alveolus/AlveolusHandler.hpp"
#include "core/service/alveolus/ConditionEvaluator.hpp"

namespace kelpforge::core::service::alveolus {

std::vector<service::Registration> registrations() {
    using namespace service::registration;
    return {
        shared<ConditionEvaluator>(ConditionEvaluator::kClassName),
        shared<AlveolusHandler>(AlveolusHandler::kClassName),
    };
}

} // namespace kelpforge::core::service::alveolus
