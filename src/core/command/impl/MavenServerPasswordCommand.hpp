#pragma once

#include "core/command/Executable.hpp"
#include "core/command/Identified.hpp"
#include "core/configuration/Option.hpp"
#include "core/service/Lazy.hpp"
#include "logging/TavoroLogger.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace kelpforge::core::service::maven {
class Maven;
}

namespace kelpforge::core::command::impl {

// `cipher-password`: ciphers a server password with the master password of
// settings-security.xml and logs a server entry to paste into settings.xml.
class MavenServerPasswordCommand : public Identified<MavenServerPasswordCommand, Executable> {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.command.impl.MavenServerPasswordCommand";

    static constexpr std::string_view kName = "cipher-password";
    static constexpr std::string_view kDescription =
        "Cipher a password to put it in `~/.m2/settings.xml` servers (useful for deploy command "
        "for example).";

    explicit MavenServerPasswordCommand(service::Registry& registry);

    static const configuration::OptionTable<MavenServerPasswordCommand>& options();

    lang::Future<lang::Unit> execute() override;

    // The ciphered server password execute() shows in its entry.
    std::string cipherPassword() const;

private:
    service::Lazy<service::maven::Maven> maven_;
    std::shared_ptr<logging::TavoroLogger> logger_;
    std::string password_ = "auto";
};

} // namespace kelpforge::core::command::impl
