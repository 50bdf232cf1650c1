#pragma once

#include "core/service/Registration.hpp"

#include <vector>

namespace kelpforge::core::service::recipe {

// The recipe model and sources' rows of the registration table.
std::vector<service::Registration> registrations();

} // namespace kelpforge::core::service::recipe
