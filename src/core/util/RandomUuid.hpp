#pragma once

#include <string>

namespace kelpforge::core::util {

// Random (version 4) UUIDs in their 36-character lower-case text form, from the kernel's
// random source, safe for concurrent use.
class RandomUuid {
public:
    RandomUuid() = delete;
    static std::string next();
};

} // namespace kelpforge::core::util
