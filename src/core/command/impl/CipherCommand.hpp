#pragma once

#include "core/command/Executable.hpp"
#include "core/command/Identified.hpp"
#include "core/configuration/Option.hpp"
#include "logging/TavoroLogger.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace kelpforge::core::command::impl {

// `cipher`: ciphers one value with a master password through the value cipher and logs the
// "{...}" text that the decipher placeholder reads.
class CipherCommand : public Identified<CipherCommand, Executable> {
public:
    static constexpr const char* kClassName = "io.tavoro.kelpforge.core.command.impl.CipherCommand";

    static constexpr std::string_view kName = "cipher";
    static constexpr std::string_view kDescription =
        "Enables to cipher a value using `AES/CBC/PKCS5Padding` algorithm with a master password. "
        "It can then be used as a placeholder with the syntax "
        "`{{kelpforge-decipher:{{my.master.password}},$cipheredValue}}`.";

    CipherCommand();

    static const configuration::OptionTable<CipherCommand>& options();

    lang::Future<lang::Unit> execute() override;

    // The ciphered value execute() logs.
    std::string cipher() const;

private:
    std::shared_ptr<logging::TavoroLogger> logger_;
    std::string masterPassword_{UNSET};
    std::string value_{UNSET};
};

} // namespace kelpforge::core::command::impl
