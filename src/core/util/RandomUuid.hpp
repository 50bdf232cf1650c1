#pragma once

#include <string>

namespace kelpforge::core::util {

// Random (version 4) UUIDs in their 36-character lower-case text form, from the kernel's
// random source, safe for concurrent use.
class RandomUuid {
public:
    RandomUuid() = delete;
    // For log lines: without a kernel source, a pseudo-random one.
    static std::string next();
    // For secrets (a generated master password): InvalidStateError without a kernel source.
    static std::string secure();
};

} // namespace kelpforge::core::util
