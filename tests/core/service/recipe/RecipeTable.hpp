#pragma once

#include "core/lang/placeholder/Registrations.hpp"
#include "core/service/Registrations.hpp"
#include "core/service/Registry.hpp"
#include "core/service/recipe/Registrations.hpp"

#include <vector>

namespace kelpforge::core::service::recipe {

// The framework's rows and the recipe rows: what the readers and the version rules need of a run.
inline std::vector<Registration> tableWithRecipes() {
    auto table = service::registrations();
    for (auto& row : lang::placeholder::registrations()) {
        table.push_back(std::move(row));
    }
    auto recipes = registrations();
    table.insert(table.end(), recipes.begin(), recipes.end());
    return table;
}

} // namespace kelpforge::core::service::recipe
