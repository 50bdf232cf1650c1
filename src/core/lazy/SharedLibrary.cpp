#include "core/lazy/SharedLibrary.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace kelpforge::core::lazy {

void* SharedLibrary::symbol(const char* name) {
    std::call_once(opened_, [this] {
        // Local: the library's names stay out of the global scope, where they would meet the
        // executable's forwarding functions of the same names. Lazy, as the loader binds at
        // start-up: binding every function of libcurl's 30-odd libraries at once costs more.
        handle_ = ::dlopen(soname_, RTLD_LAZY | RTLD_LOCAL);
        if (handle_ == nullptr) {
            fail(::dlerror());
        }
    });
    void* address = ::dlsym(handle_, name);
    if (address == nullptr) {
        fail(::dlerror());
    }
    return address;
}

void SharedLibrary::fail(const char* what) const {
    std::string message = std::string("kelpforge: error while loading shared libraries: ") +
                          (what != nullptr ? what : soname_) + "\n";
    // Written directly: logging may be what is calling, and the process ends at once.
    ssize_t ignored = ::write(STDERR_FILENO, message.data(), message.size());
    (void)ignored;
    std::_Exit(127);
}

// The names come from the build, read off the libraries the headers belong to.
SharedLibrary& SharedLibrary::curl() {
    static SharedLibrary library(KELPFORGE_CURL_SONAME);
    return library;
}

SharedLibrary& SharedLibrary::crypto() {
    static SharedLibrary library(KELPFORGE_CRYPTO_SONAME);
    return library;
}

SharedLibrary& SharedLibrary::zip() {
    static SharedLibrary library(KELPFORGE_ZIP_SONAME);
    return library;
}

// The C library's own: its name is part of the glibc ABI.
SharedLibrary& SharedLibrary::math() {
    static SharedLibrary library("libm.so.6");
    return library;
}

} // namespace kelpforge::core::lazy
