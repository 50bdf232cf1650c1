#pragma once

#include <string>

namespace kelpforge::core::util {

// The program's own name of the calling thread. Linux caps kernel thread names at 15 bytes, so the
// full name (used in log lines) is kept here and the kernel gets its last 15 bytes.
class ThreadName {
public:
    static void set(const std::string& name);
    // The name given with set(), else "main" for the process's first thread, else "thread-<id>".
    static const std::string& get();
    // A small number identifying the calling thread, stable for its lifetime.
    static int id();

    // The name log lines of the calling thread show while it lives; the kernel's name (what ps
    // shows) is left as it was.
    class Scope {
    public:
        explicit Scope(std::string name);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::string previous_;
    };
};

} // namespace kelpforge::core::util
