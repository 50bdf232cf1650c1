#pragma once

#include <string>
#include <string_view>

namespace kelpforge::core::kube {

// The basic Base64 alphabet of RFC 4648. Decoding is strict: no line breaks, no characters outside
// the alphabet, padding optional but only at the end; messages never quote the input, which may
// be key material.
class Base64 {
public:
    static std::string encode(std::string_view bytes);
    // Throws InvalidArgumentError naming the offending position.
    static std::string decode(std::string_view text);
};

} // namespace kelpforge::core::kube
