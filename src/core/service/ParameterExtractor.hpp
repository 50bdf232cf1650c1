#pragma once

#include "core/util/Hashing.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelpforge::core::service {

struct Registration;

// Turns the option declarations of a registered class into help and completion entries,
// without creating the class.
class ParameterExtractor {
public:
    // One option as typed on the command line.
    struct Parameter {
        std::string name;                        // "--" + the mapped key
        std::optional<std::string> defaultValue; // absent when none is declared
        std::string description;                 // first character in lower case

        bool operator==(const Parameter&) const = default;
        int32_t hashCode() const { return util::hashing::combine(name, defaultValue, description); }
        std::string toString() const;
    };

    using NameMapper = std::function<std::string(const std::string& key)>;

    static std::vector<Parameter> toParameters(const Registration& registration,
                                               const NameMapper& nameMapper);

    // The help and completion mapper of a command: drops a leading "kelpforge.<command>.".
    static NameMapper commandMapper(const std::string& command);
};

} // namespace kelpforge::core::service
