#pragma once

#include <memory>
#include <typeindex>
#include <typeinfo>

namespace kelpforge::core::configuration {
class Config;
}

namespace kelpforge::core::service {

class Registry;

namespace detail {

// The registry's calls behind the handles, out of line: a header holding a handle needs only
// the registry's name, not its interface and everything that interface includes.
std::shared_ptr<void> lookup(Registry& registry, std::type_index type);
bool provides(const Registry& registry, std::type_index type);
std::shared_ptr<configuration::Config> configHandle(Registry& registry);
void deliver(Registry& registry, std::type_index eventType, const void* event);

} // namespace detail

// A typed handle on a collaborator, fetched from the registry on each use (the registry creates it
// on the first), so that a service never creates its collaborators in its constructor and holds no
// more of the registry than the one type it needs.
template <class T>
class Lazy {
public:
    explicit Lazy(Registry& registry) : registry_(&registry) {}

    // T's own row, else the first row providing T (an interface a library above implements).
    std::shared_ptr<T> get() const {
        return std::static_pointer_cast<T>(detail::lookup(*registry_, typeid(T)));
    }
    std::shared_ptr<T> operator->() const { return get(); }
    // Whether some row gives T; creates nothing.
    bool available() const { return detail::provides(*registry_, typeid(T)); }

private:
    Registry* registry_;
};

// The run's layered configuration, which the registry holds rather than a row.
template <>
class Lazy<configuration::Config> {
public:
    explicit Lazy(Registry& registry) : registry_(&registry) {}

    std::shared_ptr<configuration::Config> get() const { return detail::configHandle(*registry_); }
    std::shared_ptr<configuration::Config> operator->() const { return get(); }

private:
    Registry* registry_;
};

// A handle that delivers events to their observers, on the calling thread.
class Events {
public:
    explicit Events(Registry& registry) : registry_(&registry) {}

    template <class E>
    void fire(const E& event) const {
        detail::deliver(*registry_, typeid(E), &event);
    }

private:
    Registry* registry_;
};

} // namespace kelpforge::core::service
