#pragma once

#include <mutex>

namespace kelpforge::core::lazy {

// A shared library the executable opens on the first call of one of its functions instead of at
// start-up. A library or function that cannot be found ends the process the way the dynamic
// loader does at start-up (its message on standard error, status 127): the installation is
// broken, and no caller can recover from a missing libcurl or libcrypto.
class SharedLibrary {
public:
    explicit SharedLibrary(const char* soname) : soname_(soname) {}
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // The address of the function `name`, opening the library first when needed. Thread-safe.
    void* symbol(const char* name);

    // The libraries the executable loads on first use. Each is opened once and never closed.
    static SharedLibrary& curl();
    static SharedLibrary& crypto();
    static SharedLibrary& zip();
    static SharedLibrary& math();

private:
    [[noreturn]] void fail(const char* what) const;

    const char* soname_;
    std::once_flag opened_;
    void* handle_ = nullptr; // written once under opened_
};

} // namespace kelpforge::core::lazy

// Defines the C function `name` of `library`: its first call looks the function up, every call
// forwards to it. The definition has the header's exact signature (a mismatch does not compile).
#define KELPFORGE_LAZY_FUNCTION(library, result, name, parameters, arguments)                      \
    extern "C" result name parameters {                                                            \
        static const auto target = reinterpret_cast<decltype(&::name)>(                            \
            ::kelpforge::core::lazy::SharedLibrary::library().symbol(#name));                      \
        return target arguments;                                                                   \
    }
