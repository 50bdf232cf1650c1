/*
 * Builds, hashes and prints the codec's settings; both text forms go through mask(), so neither
 * prints the password itself.
 */
#include "tools/codec/simple/SimpleCodecConfiguration.hpp"

#include "core/util/Hashing.hpp"

namespace kelpforge::tools::codec::simple {
namespace {

// Only presence is tested, so an empty password also shows as "***".
std::string mask(const std::optional<std::string>& password) {
    return password ? "***" : "null";
}

} // namespace

SimpleCodecConfiguration::SimpleCodecConfigurationBuilder SimpleCodecConfiguration::builder() {
    return {};
}

// Uses the one field the defaulted operator== compares, keeping equal configurations equal in
// hash.
int32_t SimpleCodecConfiguration::hashCode() const {
    return core::util::hashing::combine(masterPassword_);
}

std::string SimpleCodecConfiguration::toString() const {
    return "SimpleCodecConfiguration(masterPassword=" + mask(masterPassword_) + ")";
}

std::string SimpleCodecConfiguration::SimpleCodecConfigurationBuilder::toString() const {
    return "SimpleCodecConfiguration.SimpleCodecConfigurationBuilder(masterPassword=" +
           mask(masterPassword_) + ")";
}

} // namespace kelpforge::tools::codec::simple
