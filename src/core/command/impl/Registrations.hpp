#pragma once

#include "core/service/Registration.hpp"

#include <vector>

namespace kelpforge::core::command::impl {

// The commands' rows of the registration table.
std::vector<service::Registration> registrations();

} // namespace kelpforge::core::command::impl
