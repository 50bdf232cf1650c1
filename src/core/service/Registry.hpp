#pragma once

#include "core/configuration/Config.hpp"
#include "core/configuration/Option.hpp"
#include "core/lang/Errors.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace kelpforge::core::command {
class Executable;
}

namespace kelpforge::core::service {

class Registry;

// How long an object lives: one instance per run, or a new one per request.
enum class Lifetime { Shared, PerRequest };

// One entry of the static registration table: everything the registry knows of a class without
// creating it.
struct Registration {
    std::string className; // the full class name, also the logger name
    std::type_index type = typeid(void);
    Lifetime lifetime = Lifetime::Shared;
    std::optional<std::string> commandName; // set for commands (Executable)
    bool configHolder = false;              // its options are shared by every command
    std::function<std::vector<configuration::OptionInfo>()> options;
    std::function<std::shared_ptr<void>(Registry&)> create; // construct, bind options, init
    std::function<void(void*)> close;                       // cleanup or disposer at close
    // Event type -> delivery to the (shared) observer.
    std::vector<std::pair<std::type_index, std::function<void(void*, const void*)>>> observers;
};

// The composition root of one run: creates services and commands on first use, binds their
// configuration, delivers events and disposes what it created.
class Registry {
public:
    explicit Registry(std::vector<Registration> table);
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Builds the layered configuration (copying the process settings); creates no service.
    void start();
    configuration::Config& config();
    const std::shared_ptr<configuration::Config>& configHandle();

    // The shared instance of T, created on first use (each service has its own creation lock);
    // for a per-request class, a new object.
    template <class T>
    std::shared_ptr<T> get() {
        return std::static_pointer_cast<T>(obtain(slotFor(typeid(T))));
    }
    // A new object of a per-request class.
    template <class T>
    std::shared_ptr<T> create() {
        return std::static_pointer_cast<T>(createObject(registrationFor(typeid(T))));
    }

    const std::vector<Registration>& registrations() const { return table_; }
    const Registration* find(std::type_index type) const;
    const Registration* findCommand(const std::string& name) const;
    std::vector<const Registration*> commands() const;
    std::vector<const Registration*> configHolders() const;
    std::shared_ptr<command::Executable> createCommand(const Registration& registration);

    // Delivers the event to every observer of its type, in table order, on this thread.
    template <class E>
    void fire(const E& event) {
        deliver(typeid(E), &event);
    }

    // Disposes every created shared service (reverse creation order), going on past failures;
    // the first failure is rethrown at the end with the others suppressed.
    void close();

    // Makes and binds an object of a registered class (no sharing, no init); for tables.
    std::shared_ptr<void> createObject(const Registration& registration);

private:
    struct Slot {
        const Registration* registration = nullptr;
        std::mutex creation; // held while the instance is created
        std::atomic<bool> ready{false};
        std::shared_ptr<void> instance; // written once under `creation`, then read after `ready`
        std::atomic<std::thread::id> creator{};
    };

    Slot& slotFor(std::type_index type);
    const Registration& registrationFor(std::type_index type) const;
    std::shared_ptr<void> obtain(Slot& slot);
    void deliver(std::type_index eventType, const void* event);

    std::vector<Registration> table_;
    std::unordered_map<std::type_index, std::unique_ptr<Slot>> slots_; // fixed after construction
    std::shared_ptr<configuration::Config> config_;
    std::mutex createdLock_; // guards created_
    std::vector<Slot*> created_;
    std::atomic<bool> closed_{false};
};

namespace registration {

template <class T>
concept HasOptions = requires {
    T::options();
};
template <class T>
concept HasInit = requires(T& t) {
    t.init();
};
template <class T>
concept HasClose = requires(T& t) {
    t.close();
};
template <class T>
concept RegistryConstructible = std::is_constructible_v<T, Registry&>;

template <class T>
std::shared_ptr<T> construct(Registry& registry) {
    std::shared_ptr<T> object;
    if constexpr (RegistryConstructible<T>) {
        object = std::make_shared<T>(registry);
    } else {
        object = std::make_shared<T>();
    }
    if constexpr (HasOptions<T>) {
        T::options().bind(*object, registry.config());
    }
    if constexpr (HasInit<T>) {
        object->init();
    }
    return object;
}

// A table entry for class T. T is constructed with (Registry&) when it can be, else by default;
// its static options() table is bound; init() runs when present; close() runs at registry close.
template <class T>
Registration of(std::string className, Lifetime lifetime) {
    Registration r;
    r.className = std::move(className);
    r.type = typeid(T);
    r.lifetime = lifetime;
    if constexpr (HasOptions<T>) {
        r.options = [] { return T::options().infos(); };
    } else {
        r.options = [] { return std::vector<configuration::OptionInfo>{}; };
    }
    r.create = [](Registry& registry) -> std::shared_ptr<void> { return construct<T>(registry); };
    if constexpr (HasClose<T>) {
        r.close = [](void* object) { static_cast<T*>(object)->close(); };
    }
    return r;
}

template <class T>
Registration shared(std::string className) {
    return of<T>(std::move(className), Lifetime::Shared);
}

template <class T>
Registration perRequest(std::string className) {
    return of<T>(std::move(className), Lifetime::PerRequest);
}

template <class T>
Registration command(std::string className, std::string name) {
    Registration r = of<T>(std::move(className), Lifetime::PerRequest);
    r.commandName = std::move(name);
    return r;
}

// Adds an observer operation of a shared service T for events E.
template <class T, class E>
Registration observes(Registration r, void (T::*operation)(const E&)) {
    r.observers.emplace_back(typeid(E), [operation](void* observer, const void* event) {
        (static_cast<T*>(observer)->*operation)(*static_cast<const E*>(event));
    });
    return r;
}

} // namespace registration
} // namespace kelpforge::core::service
