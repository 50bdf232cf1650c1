#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace kelpforge::core::util {

// Named contents compiled into the program, read by name and listed by name. The set that ships
// holds no recipe.
class BuiltinResources {
public:
    BuiltinResources() = delete;

    static std::optional<std::string_view> find(std::string_view name);
    static std::vector<std::string_view> names();
};

} // namespace kelpforge::core::util
