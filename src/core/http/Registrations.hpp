#pragma once

#include "core/service/Registry.hpp"

#include <vector>

namespace kelpforge::core::http {

// The HTTP client's rows of the registration table.
std::vector<service::Registration> registrations();

} // namespace kelpforge::core::http
