#pragma once

#include "core/command/impl/lint/builtin/CheckByKind.hpp"

#include <string>
#include <string_view>
#include <type_traits>

namespace kelpforge::core::command::impl::lint::builtin {

namespace detail {

// The class name names the log channel of the rules that log (those on CheckByKind).
template <class T, class Base, bool Logs = std::is_base_of_v<CheckByKind, Base>>
class ClassNamed : public Base {
public:
    using Base::Base;
};

template <class T, class Base>
class ClassNamed<T, Base, true> : public Base {
public:
    using Base::Base;

protected:
    std::string_view className() const override { return T::kClassName; }
};

} // namespace detail

// A built-in rule states its identity once, as constants: its identifier kName, kTypeName and
// kClassName. The catalogue and the registration row read the same constants; name() and,
// where the rule logs, className() are made from them here.
template <class T, class Base>
class Rule : public detail::ClassNamed<T, Base> {
public:
    using detail::ClassNamed<T, Base>::ClassNamed;

    std::string name() const override { return std::string(T::kName); }
};

} // namespace kelpforge::core::command::impl::lint::builtin
