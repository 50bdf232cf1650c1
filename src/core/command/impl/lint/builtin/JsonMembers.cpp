/*
 * Reads JSON members for the rules, with two levels of strictness. Lookups by member name go
 * through find(), which answers null for an absent member; object() and array() then throw on a
 * wrong type, while text(), flag() and number() fall back quietly.
 */
#include "core/command/impl/lint/builtin/JsonMembers.hpp"

#include "core/command/impl/lint/MemberTypeError.hpp"

#include <cmath>

namespace kelpforge::core::command::impl::lint::builtin {

const json::Json* JsonMembers::find(const json::Json& owner, std::string_view member) {
    if (!owner.is_object()) {
        return nullptr;
    }
    auto it = owner.find(member);
    // The pointer leads into the owner, so it is valid only while the owner lives and the member
    // is not removed.
    return it == owner.end() ? nullptr : &*it;
}

const json::Json* JsonMembers::object(const json::Json& owner, std::string_view member) {
    const json::Json* value = find(owner, member);
    // An explicit null is a found value, not an absent one, so it throws here too.
    if (value && !value->is_object()) {
        throw MemberTypeError(*value, std::string(member), "an object");
    }
    return value;
}

const json::Json* JsonMembers::array(const json::Json& owner, std::string_view member) {
    const json::Json* value = find(owner, member);
    if (value && !value->is_array()) {
        throw MemberTypeError(*value, std::string(member), "an array");
    }
    return value;
}

// Returns its own argument by reference, so the caller must keep that value alive.
const json::Json& JsonMembers::asObject(const json::Json& value, std::string_view what) {
    if (!value.is_object()) {
        throw MemberTypeError(value, std::string(what), "an object");
    }
    return value;
}

const json::Json& JsonMembers::asArray(const json::Json& value, std::string_view what) {
    if (!value.is_array()) {
        throw MemberTypeError(value, std::string(what), "an array");
    }
    return value;
}

// True for a member of any type, including one set to null.
bool JsonMembers::has(const json::Json& owner, std::string_view member) {
    return find(owner, member) != nullptr;
}

std::string JsonMembers::text(const json::Json& owner, std::string_view member) {
    const json::Json* value = find(owner, member);
    return value ? textOf(*value) : "";
}

std::string JsonMembers::textOf(const json::Json& value) {
    return value.is_string() ? value.get<std::string>() : "";
}

bool JsonMembers::flag(const json::Json& owner, std::string_view member, bool defaultValue) {
    const json::Json* value = find(owner, member);
    return value && value->is_boolean() ? value->get<bool>() : defaultValue;
}

std::optional<long double> JsonMembers::number(const json::Json& owner, std::string_view member) {
    const json::Json* value = find(owner, member);
    return value ? numberOf(*value) : std::nullopt;
}

std::optional<long double> JsonMembers::numberOf(const json::Json& value) {
    // Unsigned goes first because is_number_integer() is also true for unsigned values; read as
    // int64_t, 18446744073709551615 would turn into -1.
    if (value.is_number_unsigned()) {
        return static_cast<long double>(value.get<uint64_t>());
    }
    if (value.is_number_integer()) {
        return static_cast<long double>(value.get<int64_t>());
    }
    if (value.is_number_float()) {
        // Truncation is toward zero: 2.9 gives 2 and -2.9 gives -2.
        return std::trunc(static_cast<long double>(value.get<double>()));
    }
    return std::nullopt;
}

} // namespace kelpforge::core::command::impl::lint::builtin
