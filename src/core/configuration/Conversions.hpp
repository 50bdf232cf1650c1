#pragma once

#include "core/util/Errors.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelpforge::core::configuration {

// Names of an enumeration's constants, for option binding. Specialise with
// `static constexpr std::pair<std::string_view, E> kNames[] = {...};`.
template <class E>
struct EnumNames;

// The name of an enumeration constant.
template <class E>
std::string enumName(E value) {
    for (const auto& [name, constant] : EnumNames<E>::kNames) {
        if (constant == value) {
            return std::string(name);
        }
    }
    return std::to_string(static_cast<long long>(value));
}

// The constant names joined by ", ", for messages.
template <class E>
std::string enumNamesText() {
    std::string known;
    for (const auto& entry : EnumNames<E>::kNames) {
        known += known.empty() ? "" : ", ";
        known += entry.first;
    }
    return known;
}

// The constant of that exact name (letter case counts), or absent.
template <class E>
std::optional<E> findEnum(std::string_view text) {
    for (const auto& [name, constant] : EnumNames<E>::kNames) {
        if (name == text) {
            return constant;
        }
    }
    return std::nullopt;
}

// The constant of that exact name (letter case counts); InvalidArgumentError otherwise.
template <class E>
E enumValueOf(std::string_view text) {
    if (auto constant = findEnum<E>(text)) {
        return *constant;
    }
    throw util::InvalidArgumentError("Unknown constant '" + std::string(text) + "': use one of " +
                                     enumNamesText<E>());
}

// The constants in declaration order.
template <class E>
std::vector<E> enumValues() {
    std::vector<E> values;
    for (const auto& entry : EnumNames<E>::kNames) {
        values.push_back(entry.second);
    }
    return values;
}

namespace conversions {

// Whole-word true texts of option values, ignoring case; everything else reads as false.
bool isTrue(std::string_view text);
// The texts that read as false on purpose (false, no, n, off, 0); others log a warning.
bool isKnownFalse(std::string_view text);

int32_t toInt32(const std::string& text, const std::string& key);
int64_t toInt64(const std::string& text, const std::string& key);
// Splits at unescaped commas; a backslash makes the next character literal; items trimmed,
// empty ones dropped.
std::vector<std::string> toList(const std::string& text);

} // namespace conversions

// Converts an option text to the member type M; throws InvalidArgumentError naming the key.
template <class M>
M convert(const std::string& text, const std::string& key) {
    if constexpr (std::is_same_v<M, std::string>) {
        return text;
    } else if constexpr (std::is_same_v<M, bool>) {
        return conversions::isTrue(text);
    } else if constexpr (std::is_same_v<M, int32_t>) {
        return conversions::toInt32(text, key);
    } else if constexpr (std::is_same_v<M, int64_t>) {
        return conversions::toInt64(text, key);
    } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
        return conversions::toList(text);
    } else if constexpr (std::is_same_v<M, std::set<std::string>>) {
        auto items = conversions::toList(text);
        return std::set<std::string>(items.begin(), items.end());
    } else if constexpr (std::is_enum_v<M>) {
        if (auto value = findEnum<M>(text)) {
            return *value;
        }
        throw util::InvalidArgumentError("Invalid value '" + text + "' for key '" + key +
                                         "': use one of " + enumNamesText<M>());
    } else {
        static_assert(sizeof(M) == 0, "no conversion for this option type");
    }
}

} // namespace kelpforge::core::configuration
