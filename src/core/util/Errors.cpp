#include "core/util/Errors.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace kelpforge::core::util {

void KelpforgeError::addSuppressed(std::exception_ptr error) {
    if (!error) {
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const KelpforgeError& e) {
        if (&e == this) {
            return;
        }
    } catch (...) {
    }
    suppressed_.push_back(std::move(error));
}

std::string CompletionError::messageOf(const std::exception_ptr& cause) {
    return cause ? errors::typeName(cause) + ": " + errors::message(cause) : std::string();
}

namespace errors {
namespace {

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// Errors already written in this text, by address: a suppressed error or a cause that leads back
// to one of them is named once more instead of being walked for ever.
using Seen = std::vector<const void*>;

void appendText(std::string& out, const std::exception_ptr& error, const std::string& indent,
                Seen& seen) {
    const KelpforgeError* own = nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const KelpforgeError& e) {
        own = &e;
    } catch (...) {
    }
    std::string header = typeName(error);
    std::string msg = message(error);
    if (!msg.empty()) {
        header += ": ";
        header += msg;
    }
    if (own != nullptr && std::find(seen.begin(), seen.end(), own) != seen.end()) {
        out += "[CIRCULAR REFERENCE: " + header + "]\n";
        return;
    }
    out += header;
    out += '\n';
    if (own == nullptr) {
        return;
    }
    seen.push_back(own);
    for (const auto& suppressed : own->suppressed()) {
        out += indent + "\tSuppressed: ";
        appendText(out, suppressed, indent + "\t", seen);
    }
    if (own->cause()) {
        out += indent + "Caused by: ";
        appendText(out, own->cause(), indent, seen);
    }
}

} // namespace

std::string typeName(const std::exception_ptr& error) {
    if (!error) {
        return "null";
    }
    try {
        std::rethrow_exception(error);
    } catch (const KelpforgeError& e) {
        return e.typeName();
    } catch (const std::exception& e) {
        return demangle(typeid(e).name());
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type ? demangle(type->name()) : "unknown";
    }
}

std::string message(const std::exception_ptr& error) {
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return {};
    }
}

std::string messageOrType(const std::exception_ptr& error) {
    std::string msg = message(error);
    return msg.empty() ? typeName(error) : msg;
}

std::exception_ptr cause(const std::exception_ptr& error) {
    if (!error) {
        return nullptr;
    }
    try {
        std::rethrow_exception(error);
    } catch (const KelpforgeError& e) {
        return e.cause();
    } catch (...) {
        return nullptr;
    }
}

std::exception_ptr unwrap(std::exception_ptr error) {
    while (error) {
        try {
            std::rethrow_exception(error);
        } catch (const CompletionError& e) {
            if (!e.cause()) {
                return error;
            }
            error = e.cause();
            continue;
        } catch (...) {
            return error;
        }
    }
    return error;
}

std::string text(const std::exception_ptr& error) {
    std::string out;
    if (error) {
        Seen seen;
        appendText(out, error, "", seen);
    }
    return out;
}

bool isRuntimeError(const std::exception_ptr& error) {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const IoError&) {
        return false;
    } catch (const InterruptedError&) {
        return false;
    } catch (const TimeoutError&) {
        return false;
    } catch (const CompletionError&) {
        return false;
    } catch (const std::runtime_error&) {
        return true;
    } catch (const std::logic_error&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace errors
} // namespace kelpforge::core::util
