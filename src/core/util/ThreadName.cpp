/*
 * Keeps a name and a number per thread in thread-local state, filled in at the thread's first
 * call; setting a name also hands a shortened one to the kernel.
 */
#include "core/util/ThreadName.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <utility>

namespace kelpforge::core::util {
namespace {

std::atomic<int> nextId{1};

struct ThreadState {
    int id = nextId.fetch_add(1);
    std::string name;
};

ThreadState& state() {
    thread_local ThreadState current;
    // An empty name counts as unset: the next call restores the default.
    if (current.name.empty()) {
        bool isMain = ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid));
        current.name = isMain ? "main" : "thread-" + std::to_string(current.id);
    }
    return current;
}

} // namespace

void ThreadName::set(const std::string& name) {
    state().name = name;
    std::string kernelName = name.size() > 15 ? name.substr(name.size() - 15) : name;
    ::pthread_setname_np(::pthread_self(), kernelName.c_str());
}

const std::string& ThreadName::get() {
    return state().name;
}

int ThreadName::id() {
    return state().id;
}

// After the swap previous_ holds the old name, so the object must be destroyed on the thread that
// made it.
ThreadName::Scope::Scope(std::string name) : previous_(std::move(name)) {
    state().name.swap(previous_);
}

ThreadName::Scope::~Scope() {
    state().name.swap(previous_);
}

} // namespace kelpforge::core::util
