#pragma once

#include "core/json/JsonRecord.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// How the built-in rules read a JSON object's members: an object or array member that is absent
// is absent, and present with another JSON type (null included) raises a MemberTypeError; a text
// is a JSON string's text, else ""; a flag is JSON true or false, else its default; a number is a
// JSON number with its fraction dropped, at full size. An owner that is not an object has no
// members.
class JsonMembers {
public:
    static const json::Json* object(const json::Json& owner, std::string_view member);
    static const json::Json* array(const json::Json& owner, std::string_view member);
    // The value itself as an object or array; `what` names it in the error.
    static const json::Json& asObject(const json::Json& value, std::string_view what);
    static const json::Json& asArray(const json::Json& value, std::string_view what);

    static bool has(const json::Json& owner, std::string_view member);
    static std::string text(const json::Json& owner, std::string_view member);
    static std::string textOf(const json::Json& value);
    static bool flag(const json::Json& owner, std::string_view member, bool defaultValue);
    // Held in a long double, which keeps every 64-bit integer exactly.
    static std::optional<long double> number(const json::Json& owner, std::string_view member);
    static std::optional<long double> numberOf(const json::Json& value);

private:
    static const json::Json* find(const json::Json& owner, std::string_view member);
};

} // namespace kelpforge::core::command::impl::lint::builtin
