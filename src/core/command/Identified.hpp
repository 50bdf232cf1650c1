#pragma once

#include "core/command/Executable.hpp"

#include <string>

namespace kelpforge::core::command {

// A command states its identity once, as constants: T::kName, T::kDescription and, when it is
// left out of help, T::kHidden. Its registration row reads the same constants, so what the
// table says of a command and what the command says of itself cannot drift apart.
template <class T, class Base = Executable>
class Identified : public Base {
public:
    using Base::Base;

    std::string name() const override { return std::string(T::kName); }
    std::string description() const override { return std::string(T::kDescription); }
    bool hidden() const override {
        if constexpr (requires { T::kHidden; }) {
            return T::kHidden;
        } else {
            return Base::hidden();
        }
    }
};

} // namespace kelpforge::core::command
