#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelpforge::core::util {

// Base of the program's own errors: a message, an optional cause and the errors suppressed while
// this one was handled. It is never thrown itself; throw one of the two kinds below.
class KelpforgeError : public std::runtime_error {
public:
    const std::exception_ptr& cause() const noexcept { return cause_; }
    const std::vector<std::exception_ptr>& suppressed() const noexcept { return suppressed_; }
    // An error never suppresses itself (its text would never end).
    void addSuppressed(std::exception_ptr error);

    // The type name shown in error texts.
    virtual const char* typeName() const noexcept = 0;

protected:
    explicit KelpforgeError(const std::string& message, std::exception_ptr cause = nullptr)
        : std::runtime_error(message), cause_(std::move(cause)) {}

private:
    std::exception_ptr cause_;
    std::vector<std::exception_ptr> suppressed_;
};

// Bad input or configuration.
class InvalidArgumentError : public KelpforgeError {
public:
    explicit InvalidArgumentError(const std::string& message, std::exception_ptr cause = nullptr)
        : KelpforgeError(message, std::move(cause)) {}
    const char* typeName() const noexcept override {
        return "kelpforge::core::util::InvalidArgumentError";
    }
};

// Environment or remote failure, or a state the operation cannot work in.
class InvalidStateError : public KelpforgeError {
public:
    explicit InvalidStateError(const std::string& message, std::exception_ptr cause = nullptr)
        : KelpforgeError(message, std::move(cause)) {}
    const char* typeName() const noexcept override {
        return "kelpforge::core::util::InvalidStateError";
    }
};

// Wraps a failure raised inside an asynchronous continuation; consumers unwrap it.
class CompletionError : public KelpforgeError {
public:
    explicit CompletionError(std::exception_ptr cause) : KelpforgeError(messageOf(cause), cause) {}
    const char* typeName() const noexcept override {
        return "kelpforge::core::util::CompletionError";
    }

private:
    static std::string messageOf(const std::exception_ptr& cause);
};

// Failure of an input/output operation (files, sockets); not one of the program's runtime errors.
class IoError : public KelpforgeError {
public:
    explicit IoError(const std::string& message, std::exception_ptr cause = nullptr)
        : KelpforgeError(message, std::move(cause)) {}
    const char* typeName() const noexcept override { return "kelpforge::core::util::IoError"; }
};

// A blocking wait that ended because its thread was asked to stop.
class InterruptedError : public KelpforgeError {
public:
    InterruptedError() : KelpforgeError("interrupted") {}
    const char* typeName() const noexcept override {
        return "kelpforge::core::util::InterruptedError";
    }
};

// A bounded wait that ran out of time.
class TimeoutError : public KelpforgeError {
public:
    explicit TimeoutError(const std::string& message) : KelpforgeError(message) {}
    const char* typeName() const noexcept override { return "kelpforge::core::util::TimeoutError"; }
};

namespace errors {

// The type name of any error as a user reads it, without its namespaces ("InvalidStateError",
// "filesystem_error"): ours report their own, others are demangled.
std::string typeName(const std::exception_ptr& error);

// The message of any error; empty when it has none.
std::string message(const std::exception_ptr& error);

// The message, or the type name when the message is empty.
std::string messageOrType(const std::exception_ptr& error);

// The cause of one of our errors, else null.
std::exception_ptr cause(const std::exception_ptr& error);

// The error a CompletionError wraps, else the error itself.
std::exception_ptr unwrap(std::exception_ptr error);

// The error text: "type: message", then each suppressed error introduced by a tab and
// "Suppressed: ", then each cause introduced by "Caused by: "; every line ends with a line feed.
std::string text(const std::exception_ptr& error);

// The failure report a person reads: the error's own text ("type: message") on one line, then
// one line per cause ("caused by: ") and per suppressed error ("suppressed: "), leaving out a
// text already shown. A join of failures is reported by its parts, and the parts that one cause
// stopped once, with their number.
std::string report(const std::exception_ptr& error);

// True for the program's runtime errors (invalid argument, invalid state and other runtime
// errors) as opposed to input/output failures, time-outs and interruptions.
bool isRuntimeError(const std::exception_ptr& error);

} // namespace errors
} // namespace kelpforge::core::util
