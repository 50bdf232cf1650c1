#pragma once

#include "core/command/Executable.hpp"
#include "core/command/Identified.hpp"
#include "core/configuration/Option.hpp"
#include "core/service/Lazy.hpp"
#include "logging/TavoroLogger.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelpforge::core::service::maven {
class Maven;
}

namespace kelpforge::core::command::impl {

// `create-master-password`: writes settings-security.xml beside the user's Maven settings with a
// master password ciphered as Maven's password-encryption scheme does. Never replaces an
// existing file, and the file it creates is readable by its owner only.
class MavenMasterPasswordCommand : public Identified<MavenMasterPasswordCommand, Executable> {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.command.impl.MavenMasterPasswordCommand";

    static constexpr std::string_view kName = "create-master-password";
    static constexpr std::string_view kDescription =
        "Generate a master password if none exist (in `~/.m2/settings-security.xml`)";

    explicit MavenMasterPasswordCommand(service::Registry& registry);

    static const configuration::OptionTable<MavenMasterPasswordCommand>& options();

    lang::Future<lang::Unit> execute() override;

    // The ciphered master password written, or nothing when the file already existed.
    std::optional<std::string> createMasterPassword() const;

private:
    service::Lazy<service::maven::Maven> maven_;
    std::shared_ptr<logging::TavoroLogger> logger_;
    std::string password_ = "auto";
};

} // namespace kelpforge::core::command::impl
