#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelpforge::core::service::alveolus {

// The named contents compiled into the program. The shipped set holds no recipe; tests add
// theirs. Several entries may share a name (each built-in bundle has its kelpforge/manifest.json).
class BuiltinResources {
public:
    // The first entry of that name.
    static std::optional<std::string> find(const std::string& name);
    // Every entry of that name, in the order they were added.
    static std::vector<std::string> all(const std::string& name);
    // The address shown for an entry.
    static std::string uri(const std::string& name) { return "builtin:/" + name; }

    // For tests: adds an entry; removes them all.
    static void add(std::string name, std::string content);
    static void clear();
};

} // namespace kelpforge::core::service::alveolus
