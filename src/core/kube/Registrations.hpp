#pragma once

#include "core/service/Registration.hpp"

#include <vector>

namespace kelpforge::core::kube {

// The cluster connection's rows of the registration table.
std::vector<service::Registration> registrations();

} // namespace kelpforge::core::kube
