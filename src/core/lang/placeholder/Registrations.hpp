#pragma once

#include "core/service/Registration.hpp"

#include <vector>

namespace kelpforge::core::lang::placeholder {

// The placeholder functions' rows of the registration table.
std::vector<service::Registration> registrations();

} // namespace kelpforge::core::lang::placeholder
