#pragma once

#include "core/service/Registration.hpp"

#include <vector>

namespace kelpforge::core::service::alveolus {

// The alveolus orchestration's rows of the registration table.
std::vector<service::Registration> registrations();

} // namespace kelpforge::core::service::alveolus
