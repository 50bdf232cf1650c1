#pragma once

#include "core/command/Executable.hpp"
#include "core/configuration/Config.hpp"
#include "core/service/Registration.hpp"
#include "core/util/Errors.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace kelpforge::core::service {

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
        return std::static_pointer_cast<T>(get(typeid(T)));
    }
    // The same, by type, for the handles that know the registry by name only.
    std::shared_ptr<void> get(std::type_index type);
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
    // The instance of the type's own class, else of the first class that provides the type as an
    // interface (one a library above implements).
    std::shared_ptr<void> first(std::type_index type);
    // Whether a row gives the type, as its class or as an interface; creates nothing.
    bool provides(std::type_index type) const;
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
    // The same, for an event known by its type.
    void deliver(std::type_index eventType, const void* event);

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

} // namespace kelpforge::core::service
