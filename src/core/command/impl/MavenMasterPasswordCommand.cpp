/*
 * Creates the master password file of Maven's password encryption, once. createMasterPassword()
 * derives the file's place from the settings path, stops with a warning when something is already
 * there, and otherwise ciphers password_ and writes the XML around it. execute() drops the
 * returned value and does the work before it returns, so a failure is thrown to its caller and the
 * future it gives is already completed.
 */
#include "core/command/impl/MavenMasterPasswordCommand.hpp"

#include "core/command/impl/AuthoringFiles.hpp"
#include "core/service/maven/Maven.hpp"
#include "core/util/Errors.hpp"
#include "logging/TavoroLoggers.hpp"
#include "tools/codec/simple/SimpleCodec.hpp"

#include <filesystem>
#include <system_error>

namespace kelpforge::core::command::impl {

namespace fs = std::filesystem;

MavenMasterPasswordCommand::MavenMasterPasswordCommand(service::Registry& registry)
    : maven_(registry), logger_(logging::TavoroLoggers::getLogger(kClassName)) {}

const configuration::OptionTable<MavenMasterPasswordCommand>&
MavenMasterPasswordCommand::options() {
    using configuration::option;
    // Built on the first call and shared afterwards. The "auto" default repeats the initial value
    // of password_, so change both together.
    static const configuration::OptionTable<MavenMasterPasswordCommand> table{
        kClassName,
        {option(&MavenMasterPasswordCommand::password_, "password",
                "kelpforge.create-master-password.password", "auto",
                "Master password value, if `auto` it will be generated.")}};
    return table;
}

std::optional<std::string> MavenMasterPasswordCommand::createMasterPassword() const {
    auto maven = maven_.get();
    fs::path settings = maven->ensureSettingsXml();
    fs::path security = maven->settingsSecurityXml(settings);
    std::error_code error;
    // symlink_status does not follow a link: a dangling link under this name also counts as
    // existing and is left alone.
    if (fs::exists(fs::symlink_status(security, error))) {
        logger_->warning(security.string() + " already exists, skipping");
        return std::nullopt;
    }
    std::string master = maven->createPassword(
        password_, std::string(tools::codec::simple::SimpleCodec::kSettingsSecurityPassPhrase));
    // Ciphered with Maven's published pass phrase, the value is as good as plain: it goes into
    // the owner-only file and nowhere else (CI logs are read by many).
    logger_->info("Created master password: ***");
    try {
        // ~/.m2 may not exist yet when the settings live elsewhere.
        std::error_code made;
        // A failure is not reported from here; the creation below then meets the missing folder
        // and fails itself.
        fs::create_directories(security.parent_path(), made);
        AuthoringFiles::createExclusive(
            security,
            "<settingsSecurity>\n  <master>" + master + "</master>\n</settingsSecurity>\n", 0600);
    } catch (const util::IoError& e) {
        throw util::InvalidStateError(e.what(), std::current_exception());
    }
    logger_->info("Created " + security.string());
    return master;
}

lang::Future<lang::Unit> MavenMasterPasswordCommand::execute() {
    createMasterPassword();
    return lang::Future<lang::Unit>::completed({});
}

} // namespace kelpforge::core::command::impl
