#include "core/util/BuiltinResources.hpp"

#include <utility>

namespace kelpforge::core::util {
namespace {

// Name and content; none ships yet.
constexpr std::pair<std::string_view, std::string_view> kResources[] = {
    {"", ""},
};

} // namespace

std::optional<std::string_view> BuiltinResources::find(std::string_view name) {
    for (const auto& [resource, content] : kResources) {
        if (!resource.empty() && resource == name) {
            return content;
        }
    }
    return std::nullopt;
}

std::vector<std::string_view> BuiltinResources::names() {
    std::vector<std::string_view> out;
    for (const auto& [resource, content] : kResources) {
        if (!resource.empty()) {
            out.push_back(resource);
        }
    }
    return out;
}

} // namespace kelpforge::core::util
