#pragma once

#include "core/command/Executable.hpp"
#include "core/configuration/Config.hpp"
#include "core/configuration/Option.hpp"
#include "core/util/Errors.hpp"

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace kelpforge::core::service {

class Registry;

// How long an object lives: one instance per run, or a new one per request.
enum class Lifetime { Shared, PerRequest };

// What the table knows of a command without creating it; a test checks that it agrees with the
// command's own name(), description() and hidden(). The texts are the command's literals.
struct CommandRow {
    std::string_view name;
    std::string_view description;
    bool hidden = false;
};

// One entry of the static registration table: everything the registry knows of a class without
// creating it. Apart from the observers it holds only literals and function pointers, so the
// table every run builds costs no allocation per class.
struct Registration {
    // Turns the object made by `create` into a pointer to one interface it provides, with the
    // compiler's conversion (never a reinterpretation of `void*`).
    using Upcast = std::shared_ptr<void> (*)(const std::shared_ptr<void>&);
    struct Provided {
        const std::type_info* type;
        Upcast upcast;
    };

    std::string_view className; // the full class name, also the logger name (a literal)
    std::type_index type = typeid(void);
    Lifetime lifetime = Lifetime::Shared;
    std::optional<CommandRow> command; // set for commands (Executable)
    std::span<const Provided> provides;
    std::vector<configuration::OptionInfo> (*options)() = nullptr;
    // Converts every declared default; throws InvalidArgumentError naming the key.
    void (*checkDefaults)() = nullptr;
    std::shared_ptr<void> (*create)(Registry&) = nullptr; // construct, bind options, init
    void (*close)(void*) = nullptr;                       // cleanup or disposer at close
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

    // Finds by the address of the type's name, which is one per type in a program linked as one
    // executable; any other spelling of the same type falls back to a scan by type.
    struct NameAddress {
        size_t operator()(std::type_index type) const noexcept {
            return std::hash<const void*>{}(type.name());
        }
    };
    Slot* findSlot(std::type_index type) const;

    std::vector<Registration> table_;
    std::unique_ptr<Slot[]> slots_; // one per row, in table order; fixed after construction
    std::unordered_map<std::type_index, Slot*, NameAddress> slotByType_;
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

// A class name the table keeps as a view: a literal, or a view of one; a std::string is refused
// at compile time, since the table would outlive it.
struct ClassName {
    constexpr ClassName(const char* name) : text(name) {}
    constexpr ClassName(std::string_view name) : text(name) {}
    ClassName(std::string&&) = delete;
    std::string_view text;
};

template <class T, class I>
std::shared_ptr<void> upcast(const std::shared_ptr<void>& object) {
    auto typed = std::static_pointer_cast<T>(object);
    return std::shared_ptr<void>(typed, static_cast<I*>(typed.get()));
}

// Constant data, one array per class: the interfaces it provides.
template <class T, class... I>
inline constexpr std::array<Registration::Provided, sizeof...(I)> kProvides{
    Registration::Provided{&typeid(I), &upcast<T, I>}...};

template <class T>
std::vector<configuration::OptionInfo> optionInfos() {
    if constexpr (HasOptions<T>) {
        return T::options().infos();
    } else {
        return {};
    }
}

template <class T>
void checkDefaults() {
    if constexpr (HasOptions<T>) {
        const auto& table = T::options();
        for (const auto& o : table.options) {
            if (o.info.defaultValue) {
                o.check(*o.info.defaultValue, configuration::effectiveKey(table.className, o.info));
            }
        }
    }
}

template <class T>
std::shared_ptr<void> create(Registry& registry) {
    return construct<T>(registry);
}

template <class T>
void close(void* object) {
    static_cast<T*>(object)->close();
}

// A table entry for class T providing the interfaces I... (each a base of T). T is constructed
// with (Registry&) when it can be, else by default; its static options() table is bound; init()
// runs when present; close() runs at registry close.
template <class T, class... I>
Registration of(ClassName className, Lifetime lifetime) {
    static_assert((std::is_base_of_v<I, T> && ...), "a class provides only its own bases");
    Registration r;
    r.className = className.text;
    r.type = typeid(T);
    r.lifetime = lifetime;
    r.provides = kProvides<T, I...>;
    r.options = &optionInfos<T>;
    r.checkDefaults = &registration::checkDefaults<T>;
    r.create = &registration::create<T>;
    if constexpr (HasClose<T>) {
        r.close = &registration::close<T>;
    }
    return r;
}

template <class T, class... I>
Registration shared(ClassName className) {
    return of<T, I...>(className, Lifetime::Shared);
}

template <class T, class... I>
Registration perRequest(ClassName className) {
    return of<T, I...>(className, Lifetime::PerRequest);
}

// A command: per request, providing `Executable` and the interfaces I...; its row is read from
// T::kName, T::kDescription and, when T declares it, T::kHidden.
template <class T, class... I>
Registration command(ClassName className) {
    Registration r =
        of<T, ::kelpforge::core::command::Executable, I...>(className, Lifetime::PerRequest);
    CommandRow row{T::kName, T::kDescription};
    if constexpr (requires { T::kHidden; }) {
        row.hidden = T::kHidden;
    }
    r.command = row;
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
