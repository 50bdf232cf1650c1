#pragma once

#include "core/service/Registration.hpp"

#include <vector>

namespace kelpforge::core::http {

// The HTTP client's rows of the registration table.
std::vector<service::Registration> registrations();

} // namespace kelpforge::core::http
