#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelpforge::core::util {

// The named contents compiled into the program, which recipes and the file placeholders read when
// no file of that path exists. The shipped set holds no recipe; tests add theirs. Several entries
// may share a name (each built-in bundle has its kelpforge/manifest.json).
class BuiltinResources {
public:
    BuiltinResources() = delete;

    // The first entry of that name.
    static std::optional<std::string> find(const std::string& name);
    // Every entry of that name, in the order they were added.
    static std::vector<std::string> all(const std::string& name);
    // The names of the entries, in the order they were added.
    static std::vector<std::string> names();
    // The address shown for an entry.
    static std::string uri(const std::string& name) { return "builtin:/" + name; }

    // For tests: adds an entry; removes them all.
    static void add(std::string name, std::string content);
    static void clear();
};

} // namespace kelpforge::core::util
