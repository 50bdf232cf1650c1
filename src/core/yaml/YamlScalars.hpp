#pragma once

#include "core/json/JsonRecord.hpp"

#include <optional>
#include <string_view>

namespace kelpforge::core::yaml {

// The YAML 1.1 typing of scalars, done here rather than by the parser so that the rules are ours:
// null, booleans in three casings (y and n stay text), integers in bases 2, 8, 10, 16 and 60 with
// "_" between digits, floating-point numbers, timestamps. Infinities, not-a-number and timestamps
// become JSON strings of their text, since JSON has no form for them.
class YamlScalars {
public:
    // The JSON value of an untagged plain scalar.
    static json::Json typePlain(std::string_view text);

    // The JSON value of a scalar carrying an explicit tag (full form, "tag:yaml.org,2002:int").
    // Unknown tags give the text. Throws InvalidArgumentError when the text does not fit the tag.
    static json::Json typeTagged(std::string_view tag, std::string_view text);

    // The pieces of the typing, for tags.
    static bool isNull(std::string_view text);
    static std::optional<bool> boolean(std::string_view text);
    static std::optional<json::Json> integer(std::string_view text);
    static std::optional<json::Json> floating(std::string_view text);
};

} // namespace kelpforge::core::yaml
