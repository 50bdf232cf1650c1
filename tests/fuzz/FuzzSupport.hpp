#pragma once

#include "core/util/Errors.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::fuzz {

// Reports a broken expectation and aborts, so libFuzzer keeps the input as a crash.
[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz expectation failed: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

inline void check(bool condition, const std::string& what) {
    if (!condition) {
        fail(what);
    }
}

// Runs a parse step. Bad input may only end in one of the program's two error kinds carrying a
// message (or an IoError where a reader's own format errors are of that family); any other
// escape (library exceptions, std::out_of_range, ...) is a finding.
template <typename Step>
bool refusesCleanly(Step&& step, bool ioErrorsToo = false) {
    try {
        step();
        return true;
    } catch (const core::util::InvalidArgumentError& e) {
        check(*e.what() != '\0', "InvalidArgumentError without a message");
    } catch (const core::util::InvalidStateError& e) {
        check(*e.what() != '\0', "InvalidStateError without a message");
    } catch (const core::util::IoError& e) {
        check(ioErrorsToo, std::string("unexpected IoError: ") + e.what());
        check(*e.what() != '\0', "IoError without a message");
    } catch (const std::exception& e) {
        fail(std::string("unexpected error ") +
             core::util::errors::typeName(std::current_exception()) + ": " + e.what());
    } catch (...) {
        fail("unexpected non-standard exception");
    }
    return false;
}

// Splits the input at a separator byte; the fuzzer then mutates each chunk on its own.
inline std::vector<std::string> split(std::string_view data, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t end = data.find(separator, start);
        if (end == std::string_view::npos) {
            parts.emplace_back(data.substr(start));
            return parts;
        }
        parts.emplace_back(data.substr(start, end - start));
        start = end + 1;
    }
}

inline std::string_view asText(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

} // namespace kelpforge::fuzz
