#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelpforge::tools::codec::simple {

// The settings of one SimpleCodec: the master password, which the codec requires. Its text forms
// show only whether a password is set.
class SimpleCodecConfiguration {
public:
    class SimpleCodecConfigurationBuilder;

    SimpleCodecConfiguration() = default;
    explicit SimpleCodecConfiguration(std::optional<std::string> masterPassword)
        : masterPassword_(std::move(masterPassword)) {}

    static SimpleCodecConfigurationBuilder builder();

    const std::optional<std::string>& getMasterPassword() const { return masterPassword_; }

    bool operator==(const SimpleCodecConfiguration&) const = default;
    int32_t hashCode() const;
    std::string toString() const;

private:
    std::optional<std::string> masterPassword_;
};

class SimpleCodecConfiguration::SimpleCodecConfigurationBuilder {
public:
    SimpleCodecConfigurationBuilder& masterPassword(std::optional<std::string> value) {
        masterPassword_ = std::move(value);
        return *this;
    }
    SimpleCodecConfiguration build() const { return SimpleCodecConfiguration(masterPassword_); }
    std::string toString() const;

private:
    std::optional<std::string> masterPassword_;
};

} // namespace kelpforge::tools::codec::simple
