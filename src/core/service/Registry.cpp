/*
 * Creates, shares and closes the objects described by the registration table. Each row has one
 * slot; a request by type finds the slot and goes through obtain(), which makes per-request
 * objects anew and a shared one once, under the slot's own lock. Lookups by interface scan the
 * rows in table order and convert the pointer with the row's upcast. start() must run before an
 * object with options is created, since binding reads the configuration. close() walks the created
 * list backwards, so a service is closed before those first created while it was being built.
 */
#include "core/service/Registry.hpp"

#include "core/service/Lazy.hpp"

#include "logging/TavoroLoggers.hpp"

#include <algorithm>

namespace kelpforge::core::service {

using util::InvalidStateError;

bool Registration::providesType(std::type_index interface) const {
    return upcastTo(interface) != nullptr;
}

const Registration::Upcast* Registration::upcastTo(std::type_index interface) const {
    for (const auto& provided : provides) {
        if (std::type_index(*provided.type) == interface) {
            return &provided.upcast;
        }
    }
    return nullptr;
}

Registry::Registry(std::vector<Registration> table)
    : table_(std::move(table)), slots_(std::make_unique<Slot[]>(table_.size())) {
    slotByType_.reserve(table_.size());
    for (size_t i = 0; i < table_.size(); ++i) {
        // Slots point into table_ and the map points into slots_, so neither may be resized or
        // replaced after construction. When a type appears in two rows, emplace keeps the first.
        slots_[i].registration = &table_[i];
        slotByType_.emplace(table_[i].type, &slots_[i]);
    }
}

Registry::Slot* Registry::findSlot(std::type_index type) const {
    if (auto it = slotByType_.find(type); it != slotByType_.end()) {
        return it->second;
    }
    for (size_t i = 0; i < table_.size(); ++i) {
        if (table_[i].type == type) {
            return &slots_[i];
        }
    }
    return nullptr;
}

Registry::~Registry() {
    try {
        close();
    } catch (...) {
        // Closing at destruction is a safety net; the launcher closes explicitly and reports.
    }
}

void Registry::start() {
    config_ = configuration::Config::standard();
}

configuration::Config& Registry::config() {
    if (!config_) {
        throw InvalidStateError("The service registry is not started");
    }
    return *config_;
}

const std::shared_ptr<configuration::Config>& Registry::configHandle() {
    // Called for its check: before start() this throws instead of handing out a null handle.
    config();
    return config_;
}

const Registration* Registry::find(std::type_index type) const {
    const Slot* slot = findSlot(type);
    return slot == nullptr ? nullptr : slot->registration;
}

const Registration& Registry::registrationFor(std::type_index type) const {
    const Registration* registration = find(type);
    if (registration == nullptr) {
        throw InvalidStateError(std::string("No registration for ") + type.name());
    }
    return *registration;
}

Registry::Slot& Registry::slotFor(std::type_index type) {
    Slot* slot = findSlot(type);
    if (slot == nullptr) {
        throw InvalidStateError(std::string("No registration for ") + type.name());
    }
    return *slot;
}

std::shared_ptr<void> Registry::get(std::type_index type) {
    return obtain(slotFor(type));
}

std::shared_ptr<void> Registry::first(std::type_index type) {
    if (findSlot(type) != nullptr) {
        return get(type);
    }
    auto rows = rowsProviding(type);
    if (rows.empty()) {
        throw InvalidStateError(std::string("No registration for ") + type.name());
    }
    // The conversion is needed because an interface base may sit at a different address from the
    // object itself, and callers cast this void pointer straight to the interface.
    return (*rows.front()->upcastTo(type))(obtain(slotFor(rows.front()->type)));
}

bool Registry::provides(std::type_index type) const {
    return findSlot(type) != nullptr || !rowsProviding(type).empty();
}

std::shared_ptr<void> detail::lookup(Registry& registry, std::type_index type) {
    return registry.first(type);
}

bool detail::provides(const Registry& registry, std::type_index type) {
    return registry.provides(type);
}

std::shared_ptr<configuration::Config> detail::configHandle(Registry& registry) {
    return registry.configHandle();
}

void detail::deliver(Registry& registry, std::type_index eventType, const void* event) {
    registry.deliver(eventType, event);
}

configuration::Config& registration::configOf(Registry& registry) {
    return registry.config();
}

// For rows built by registration::of, this constructs the object, binds its options and runs
// init() if the class has one. The result is not recorded here, so close() disposes only what
// obtain() stored in a slot.
std::shared_ptr<void> Registry::createObject(const Registration& registration) {
    return registration.create(*this);
}

std::shared_ptr<void> Registry::obtain(Slot& slot) {
    const Registration& registration = *slot.registration;
    if (registration.lifetime == Lifetime::PerRequest) {
        return createObject(registration);
    }
    if (slot.ready.load(std::memory_order_acquire)) {
        return slot.instance;
    }
    // This must come before the lock: the mutex is not recursive, so a service that asks for
    // itself from its constructor or init() would otherwise lock it twice on one thread.
    if (slot.creator.load() == std::this_thread::get_id()) {
        throw InvalidStateError("Service " + std::string(registration.className) +
                                " needs itself while it is being created");
    }
    std::lock_guard guard(slot.creation);
    // Another thread may have finished the instance while this one waited for the lock.
    if (slot.ready.load(std::memory_order_acquire)) {
        return slot.instance;
    }
    // Only the creation of shared services is refused after close; one that is already ready was
    // returned above, and per-request objects never reach this check.
    if (closed_.load()) {
        throw InvalidStateError("The service registry is closed; cannot create " +
                                std::string(registration.className));
    }
    slot.creator.store(std::this_thread::get_id());
    std::shared_ptr<void> instance;
    try {
        instance = createObject(registration);
    } catch (...) {
        // Clearing the creator leaves the slot as it was before the attempt, so a later request
        // can try again.
        slot.creator.store(std::thread::id{});
        throw;
    }
    slot.creator.store(std::thread::id{});
    slot.instance = std::move(instance);
    {
        std::lock_guard createdGuard(createdLock_);
        // Added only once creation has finished, so dependencies come first. If A fetches a new
        // shared B in init(), the list holds B, then A, and close() disposes A before B.
        created_.push_back(&slot);
    }
    // Set last: the release store pairs with the acquire loads above, so a thread that sees ready
    // also sees the written instance.
    slot.ready.store(true, std::memory_order_release);
    return slot.instance;
}

const Registration* Registry::findCommand(const std::string& name) const {
    for (const auto& registration : table_) {
        if (registration.command && registration.command->name == name) {
            return &registration;
        }
    }
    return nullptr;
}

std::vector<const Registration*> Registry::commands() const {
    std::vector<const Registration*> out;
    for (const auto& registration : table_) {
        if (registration.command) {
            out.push_back(&registration);
        }
    }
    return out;
}

std::vector<const Registration*> Registry::rowsProviding(std::type_index interface) const {
    std::vector<const Registration*> out;
    for (const auto& registration : table_) {
        if (registration.providesType(interface)) {
            out.push_back(&registration);
        }
    }
    return out;
}

std::shared_ptr<command::Executable> Registry::createCommand(const Registration& registration) {
    const Registration::Upcast* upcast = registration.upcastTo(typeid(command::Executable));
    if (upcast == nullptr) {
        throw InvalidStateError(std::string(registration.className) + " is not a command");
    }
    return std::static_pointer_cast<command::Executable>((*upcast)(createObject(registration)));
}

void Registry::deliver(std::type_index eventType, const void* event) {
    for (const auto& registration : table_) {
        for (const auto& [type, deliverTo] : registration.observers) {
            if (type == eventType) {
                // A shared observer that does not exist yet is created here, so firing an event
                // can start services. An exception from an observer ends the delivery to later
                // rows.
                auto observer = obtain(slotFor(registration.type));
                deliverTo(observer.get(), event);
            }
        }
    }
}

void Registry::close() {
    if (closed_.exchange(true)) {
        return;
    }
    std::vector<Slot*> created;
    {
        std::lock_guard guard(createdLock_);
        // Taking the list out under the lock lets the close functions run without holding it.
        created.swap(created_);
    }
    std::exception_ptr first;
    std::vector<std::exception_ptr> others;
    // NOLINTNEXTLINE(modernize-loop-convert): clang 14 cannot read libstdc++ 12's reverse_view
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
        Slot* slot = *it;
        if (!slot->registration->close) {
            continue;
        }
        try {
            slot->registration->close(slot->instance.get());
        } catch (...) {
            auto logger =
                logging::TavoroLoggers::getLogger("io.tavoro.kelpforge.core.service.Registry");
            logger->log(logging::Level::SEVERE,
                        "Failed to dispose " + std::string(slot->registration->className),
                        std::current_exception());
            if (first) {
                others.push_back(std::current_exception());
            } else {
                first = std::current_exception();
            }
        }
    }
    if (first) {
        try {
            std::rethrow_exception(first);
        } catch (util::KelpforgeError& e) {
            // The exception is caught by reference, so the suppressed failures are added to the
            // same object that the bare throw passes on.
            for (auto& other : others) {
                e.addSuppressed(other);
            }
            throw;
        }
    }
}

} // namespace kelpforge::core::service
