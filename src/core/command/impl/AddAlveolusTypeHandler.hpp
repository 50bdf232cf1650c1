#pragma once

#include "core/lang/Future.hpp"

#include <string>

namespace kelpforge::core::command::impl {

// A template type of `add-alveolus` other than the built-in `web`, contributed as a service; the
// handler reads what it needs from the configuration itself.
class AddAlveolusTypeHandler {
public:
    virtual ~AddAlveolusTypeHandler() = default;
    // The template type it serves.
    virtual std::string name() const = 0;
    virtual lang::Future<lang::Unit> execute() = 0;
};

} // namespace kelpforge::core::command::impl
