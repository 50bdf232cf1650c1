#pragma once

#include "core/command/impl/lint/LintingCheck.hpp"
#include "core/service/Registration.hpp"

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace kelpforge::core::command::impl::lint::builtin {

// The one list of the built-in rules, in a fixed order: what each is called (its identifier and
// its class name without namespace, which the lint command's ignore list also matches) and how
// to make it, known without creating any rule.
class BuiltinRules {
public:
    struct Entry {
        std::string_view name;      // the identifier, name() of the rule
        std::string_view typeName;  // the class name without namespace
        std::string_view className; // the full class name, also its registry and logger name
        std::function<std::shared_ptr<LintingCheck>()> create;
        // Its row of the registration table: a shared service providing LintingCheck.
        std::function<service::Registration()> registration;
    };

    static const std::vector<Entry>& catalogue();
    // The entry of that identifier, or of that type name, else null.
    static const Entry* findByName(std::string_view name);
    static const Entry* findByTypeName(std::string_view typeName);
};

} // namespace kelpforge::core::command::impl::lint::builtin
