#pragma once

#include "core/service/Registration.hpp"

#include <vector>

namespace kelpforge::core::service {

// The framework's rows of the registration table: the scheduler, the placeholder engines, the
// JSON and YAML services.
std::vector<service::Registration> registrations();

} // namespace kelpforge::core::service
