#pragma once

#include "core/service/Registration.hpp"

#include <vector>

namespace kelpforge::core {

// The program's one registration table: every service, command and observer, in the order the
// launcher meets them. Only the app library knows every class.
std::vector<service::Registration> registrations();

} // namespace kelpforge::core
