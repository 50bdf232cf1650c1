/*
 * Holds one string map for the whole process behind a reader/writer lock, filled on first use from
 * the environment and the operating system. Lookups share the lock and return copies, so a result
 * stays valid after a later write. Changes take the lock alone and raise a counter, which
 * version() reads without locking so that callers can notice a change cheaply.
 */
#include "core/configuration/process/ProcessSettings.hpp"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

namespace kelpforge::core::configuration {
namespace {

// Guards table().
std::shared_mutex& lock() {
    static std::shared_mutex instance;
    return instance;
}

std::map<std::string, std::string> platformEntries() {
    std::map<std::string, std::string> entries;
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        // The user database is asked only without HOME: the lookup may load NSS modules and
        // call a name service, which every run would pay for at start-up.
        entries["user.home"] = home;
        const char* name = std::getenv("USER");
        if (name != nullptr && *name != '\0') {
            entries["user.name"] = name;
        }
    } else if (const passwd* user = ::getpwuid(::getuid())) {
        if (user->pw_dir != nullptr) {
            entries["user.home"] = user->pw_dir;
        }
        if (user->pw_name != nullptr) {
            entries["user.name"] = user->pw_name;
        }
    }
    utsname system{};
    entries["os.name"] = ::uname(&system) == 0 ? system.sysname : "Linux";
    // The error_code overload keeps a deleted or unreadable working directory from throwing;
    // user.dir is then simply absent.
    std::error_code ignored;
    auto cwd = std::filesystem::current_path(ignored);
    if (!ignored) {
        entries["user.dir"] = cwd.string();
    }
    return entries;
}

std::atomic<uint64_t> writes{0};

std::map<std::string, std::string>& table() {
    static std::map<std::string, std::string> instance = platformEntries();
    return instance;
}

} // namespace

std::optional<std::string> ProcessSettings::get(const std::string& key) {
    std::shared_lock guard(lock());
    // The first call may build the map while only the shared lock is held; that is sound because
    // C++ runs the initialiser of a local static once, even with several threads waiting.
    auto& entries = table();
    auto it = entries.find(key);
    if (it == entries.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::string ProcessSettings::get(const std::string& key, const std::string& fallback) {
    return get(key).value_or(fallback);
}

void ProcessSettings::set(const std::string& key, const std::string& value) {
    std::unique_lock guard(lock());
    table()[key] = value;
    ++writes;
}

void ProcessSettings::setIfAbsent(const std::string& key, const std::string& value) {
    std::unique_lock guard(lock());
    // try_emplace leaves an existing value alone, even an empty one, and the counter moves only on
    // a real insertion.
    if (table().try_emplace(key, value).second) {
        ++writes;
    }
}

void ProcessSettings::remove(const std::string& key) {
    std::unique_lock guard(lock());
    if (table().erase(key) != 0) {
        ++writes;
    }
}

std::map<std::string, std::string> ProcessSettings::snapshot() {
    std::shared_lock guard(lock());
    return table();
}

void ProcessSettings::resetToPlatform() {
    // Gathered before locking, so readers are not held up by the system calls and a possible user
    // lookup.
    auto entries = platformEntries();
    std::unique_lock guard(lock());
    table() = std::move(entries);
    ++writes;
}

// Read the version before the entries: a write in between then makes the cached version look old
// and costs one more read, whereas the reverse order could label old entries as current.
uint64_t ProcessSettings::version() {
    return writes.load();
}

} // namespace kelpforge::core::configuration
