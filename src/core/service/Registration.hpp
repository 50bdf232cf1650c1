#pragma once

#include "core/configuration/Option.hpp"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace kelpforge::core::command {
class Executable;
} // namespace kelpforge::core::command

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

namespace registration {

// The run's configuration, for binding; defined with the registry, so rows need only its name.
configuration::Config& configOf(Registry& registry);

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
        T::options().bind(*object, configOf(registry));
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

// The same rows for a class that names itself in T::kClassName.
template <class T, class... I>
Registration shared() {
    return shared<T, I...>(T::kClassName);
}
template <class T, class... I>
Registration perRequest() {
    return perRequest<T, I...>(T::kClassName);
}
template <class T, class... I>
Registration command() {
    return command<T, I...>(T::kClassName);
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
