/*
 * Holds two optionals that are fixed at construction and gives them value semantics: equality, a
 * hash combined from both, and a printable form.
 */
#pragma once

#include "core/util/Hashing.hpp"

#include <optional>
#include <sstream>
#include <string>

namespace kelpforge::core::lang {

// Immutable pair of two possibly absent values.
template <class A, class B>
class Tuple2 {
public:
    Tuple2(std::optional<A> first, std::optional<B> second)
        : first_(std::move(first)), second_(std::move(second)) {}

    const std::optional<A>& first() const { return first_; }
    const std::optional<B>& second() const { return second_; }

    // Two absent values compare equal, and an absent value differs from every present one.
    bool operator==(const Tuple2&) const = default;
    int32_t hashCode() const { return util::hashing::combine(first_, second_); }
    std::string toString() const {
        return "Tuple2(first=" + text(first_) + ", second=" + text(second_) + ")";
    }

private:
    template <class V>
    static std::string text(const std::optional<V>& value) {
        if (!value) {
            return "null";
        }
        // A type's own toString() wins, and other types need a stream operator or this does not
        // compile. Text is not quoted, so a present string "null" prints like an absent value.
        if constexpr (requires { value->toString(); }) {
            return value->toString();
        } else {
            std::ostringstream out;
            if constexpr (std::is_same_v<V, bool>) {
                out << std::boolalpha;
            }
            out << *value;
            return out.str();
        }
    }

    std::optional<A> first_;
    std::optional<B> second_;
};

} // namespace kelpforge::core::lang
