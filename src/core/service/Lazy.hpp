#pragma once

#include "core/service/Registry.hpp"

#include <memory>

namespace kelpforge::core::service {

// A typed handle on a collaborator, fetched from the registry on each use (the registry creates it
// on the first), so that a service never creates its collaborators in its constructor and holds no
// more of the registry than the one type it needs.
template <class T>
class Lazy {
public:
    explicit Lazy(Registry& registry) : registry_(&registry) {}

    std::shared_ptr<T> get() const { return registry_->get<T>(); }
    std::shared_ptr<T> operator->() const { return get(); }

private:
    Registry* registry_;
};

// A handle that delivers events to their observers, on the calling thread.
class Events {
public:
    explicit Events(Registry& registry) : registry_(&registry) {}

    template <class E>
    void fire(const E& event) const {
        registry_->fire(event);
    }

private:
    Registry* registry_;
};

} // namespace kelpforge::core::service
