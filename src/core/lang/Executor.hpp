#pragma once

#include <functional>

namespace kelpforge::core::lang {

// Runs submitted tasks on threads of its own. execute() throws InvalidStateError when the
// executor no longer accepts work (it was stopped).
class Executor {
public:
    virtual ~Executor() = default;
    virtual void execute(std::function<void()> task) = 0;
};

} // namespace kelpforge::core::lang
