/*
 * Returns this package's one registration, built by the `shared` helper for SubstitutorProducer;
 * further services join the same list.
 */
#include "core/lang/placeholder/Registrations.hpp"

#include "core/lang/placeholder/SubstitutorProducer.hpp"

namespace kelpforge::core::lang::placeholder {

std::vector<service::Registration> registrations() {
    using namespace service::registration;
    return {shared<SubstitutorProducer>()};
}

} // namespace kelpforge::core::lang::placeholder
