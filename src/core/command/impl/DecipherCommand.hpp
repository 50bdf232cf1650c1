#pragma once

#include "core/command/Executable.hpp"
#include "core/command/Identified.hpp"
#include "core/configuration/Option.hpp"
#include "logging/TavoroLogger.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace kelpforge::core::command::impl {

// `decipher`: deciphers one value with a master password through the value cipher and logs the
// clear text (a value without braces comes back as it is).
class DecipherCommand : public Identified<DecipherCommand, Executable> {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.command.impl.DecipherCommand";

    static constexpr std::string_view kName = "decipher";
    static constexpr std::string_view kDescription =
        "Enables to decipher a value using `AES/CBC/PKCS5Padding` algorithm with a master "
        "password.";

    DecipherCommand();

    static const configuration::OptionTable<DecipherCommand>& options();

    lang::Future<lang::Unit> execute() override;

    // The clear value execute() logs.
    std::string decipher() const;

private:
    std::shared_ptr<logging::TavoroLogger> logger_;
    std::string masterPassword_{UNSET};
    std::string value_{UNSET};
};

} // namespace kelpforge::core::command::impl
