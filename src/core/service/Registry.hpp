#pragma once

#include "core/command/Executable.hpp"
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

namespace kelpforge::core::service {

class Registry;

// How long an object lives: one instance per run, or a new one per request.
enum class Lifetime { Shared, PerRequest };

// What the table knows of a command without creating it; a test checks that it agrees with the
// command's own name(), description() and hidden().
struct CommandRow {
    std::string name;
    std::string description;
    bool hidden = false;
};

// One entry of the static registration table: everything the registry knows of a class without
// creating it.
struct Registration {
    // Turns the object made by `create` into a pointer to one interface it provides, with the
    // compiler's conversion (never a reinterpretation of `void*`).
    using Upcast = std::function<std::shared_ptr<void>(const std::shared_ptr<void>&)>;

    std::string className; // the full class name, also the logger name
    std::type_index type = typeid(void);
    Lifetime lifetime = Lifetime::Shared;
    std::optional<CommandRow> command; // set for commands (Executable)
    std::vector<std::pair<std::type_index, Upcast>> provides;
    std::function<std::vector<configuration::OptionInfo>()> options;
    // Converts every declared default; throws InvalidArgumentError naming the key.
    std::function<void()> checkDefaults;
    std::function<std::shared_ptr<void>(Registry&)> create; // construct, bind options, init
    std::function<void(void*)> close;                       // cleanup or disposer at close
    // Event type -> delivery to the (shared) observer.
    std::vector<std::pair<std::type_index, std::function<void(void*, const void*)>>> observers;

    bool providesType(std::type_index interface) const;
    const Upcast* upcastTo(std::type_index interface) const;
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

    // Every object of the classes that provide interface I, in table order: shared ones created
    // on first use, per-request ones new.
    template <class I>
    std::vector<std::shared_ptr<I>> all() {
        std::vector<std::shared_ptr<I>> out;
        for (const auto* registration : registrationsOf<I>()) {
            out.push_back(std::static_pointer_cast<I>(
                (*registration->upcastTo(typeid(I)))(obtain(slotFor(registration->type)))));
        }
        return out;
    }
    // The rows of the classes that provide interface I, in table order; creates nothing.
    template <class I>
    std::vector<const Registration*> registrationsOf() const {
        return rowsProviding(typeid(I));
    }

    const std::vector<Registration>& registrations() const { return table_; }
    const Registration* find(std::type_index type) const;
    const Registration* findCommand(const std::string& name) const;
    std::vector<const Registration*> commands() const;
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
    std::vector<const Registration*> rowsProviding(std::type_index interface) const;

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

// A table entry for class T providing the interfaces I... (each a base of T). T is constructed
// with (Registry&) when it can be, else by default; its static options() table is bound; init()
// runs when present; close() runs at registry close.
template <class T, class... I>
Registration of(std::string className, Lifetime lifetime) {
    static_assert((std::is_base_of_v<I, T> && ...), "a class provides only its own bases");
    Registration r;
    r.className = std::move(className);
    r.type = typeid(T);
    r.lifetime = lifetime;
    (r.provides.emplace_back(typeid(I),
                             [](const std::shared_ptr<void>& object) -> std::shared_ptr<void> {
                                 auto typed = std::static_pointer_cast<T>(object);
                                 return std::shared_ptr<void>(typed, static_cast<I*>(typed.get()));
                             }),
     ...);
    if constexpr (HasOptions<T>) {
        r.options = [] { return T::options().infos(); };
        r.checkDefaults = [] {
            const auto& table = T::options();
            for (const auto& o : table.options) {
                if (o.info.defaultValue) {
                    o.check(*o.info.defaultValue,
                            configuration::effectiveKey(table.className, o.info));
                }
            }
        };
    } else {
        r.options = [] { return std::vector<configuration::OptionInfo>{}; };
        r.checkDefaults = [] {};
    }
    r.create = [](Registry& registry) -> std::shared_ptr<void> { return construct<T>(registry); };
    if constexpr (HasClose<T>) {
        r.close = [](void* object) { static_cast<T*>(object)->close(); };
    }
    return r;
}

template <class T, class... I>
Registration shared(std::string className) {
    return of<T, I...>(std::move(className), Lifetime::Shared);
}

template <class T, class... I>
Registration perRequest(std::string className) {
    return of<T, I...>(std::move(className), Lifetime::PerRequest);
}

// A command: per request, providing `Executable` and the interfaces I...; its row is read from
// T::kName, T::kDescription and, when T declares it, T::kHidden.
template <class T, class... I>
Registration command(std::string className) {
    Registration r = of<T, ::kelpforge::core::command::Executable, I...>(std::move(className),
                                                                         Lifetime::PerRequest);
    CommandRow row{std::string(T::kName), std::string(T::kDescription)};
    if constexpr (requires { T::kHidden; }) {
        row.hidden = T::kHidden;
    }
    r.command = std::move(row);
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
