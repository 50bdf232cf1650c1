/*
 * Ciphers a server password under the master password that settings-security.xml already holds.
 * cipherPassword() reads that file, cuts out the text of its master element, decrypts it with
 * Maven's published pass phrase and uses the plain result as the key for password_. A missing
 * file, a missing element or a master that cannot be decrypted stops the run before the server
 * password is ciphered.
 */
#include "core/command/impl/MavenServerPasswordCommand.hpp"

#include "core/command/impl/AuthoringFiles.hpp"
#include "core/configuration/process/ProcessSettings.hpp"
#include "core/service/maven/Maven.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"
#include "logging/TavoroLoggers.hpp"
#include "tools/codec/simple/SimpleCodec.hpp"

#include <filesystem>
#include <system_error>

namespace kelpforge::core::command::impl {

namespace fs = std::filesystem;

MavenServerPasswordCommand::MavenServerPasswordCommand(service::Registry& registry)
    : maven_(registry), logger_(logging::TavoroLoggers::getLogger(kClassName)) {}

const configuration::OptionTable<MavenServerPasswordCommand>&
MavenServerPasswordCommand::options() {
    using configuration::option;
    static const configuration::OptionTable<MavenServerPasswordCommand> table{
        kClassName,
        {option(&MavenServerPasswordCommand::password_, "password",
                "kelpforge.cipher-password.password", "auto",
                "Password value to cipher (`auto` generates a random one).")}};
    return table;
}

std::string MavenServerPasswordCommand::cipherPassword() const {
    auto maven = maven_.get();
    fs::path settings = maven->ensureSettingsXml();
    fs::path security = maven->settingsSecurityXml(settings);
    std::error_code error;
    // With an error code, exists() returns false instead of throwing when the status cannot be
    // read, so that case gets the same message as a missing file.
    if (!fs::exists(security, error)) {
        throw util::InvalidArgumentError(
            security.string() +
            " does not exist, ensure to call create-master-password command first.");
    }
    std::string text;
    try {
        text = AuthoringFiles::read(security);
    } catch (const util::IoError&) {
        throw util::InvalidStateError("Invalid " + security.string(), std::current_exception());
    }
    constexpr std::string_view kOpen = "<master>";
    size_t start = text.find(kOpen);
    // Searched from the opening tag on, so a closing tag standing earlier in the text is not
    // taken.
    size_t end = start == std::string::npos ? std::string::npos : text.find("</master>", start);
    if (start == std::string::npos || end == std::string::npos) {
        throw util::InvalidArgumentError("Can't find master password in " + security.string());
    }
    // For "<master>{ab}</master>" start is 0, the opening tag takes 8 and end is 12, so 12 - 0 - 8
    // = 4 characters remain: "{ab}".
    std::string stored =
        util::text::trimWhitespace(text.substr(start + kOpen.size(), end - start - kOpen.size()));
    auto master = maven->decryptPassword(
        stored, std::string(tools::codec::simple::SimpleCodec::kSettingsSecurityPassPhrase));
    if (!master) {
        throw util::InvalidArgumentError("Can't find master password in " + security.string());
    }
    // The key here is the decrypted master, not the stored text and not the pass phrase used
    // above.
    std::string ciphered = maven->createPassword(password_, *master);
    // The entry is logged for the user to paste; this method does not add it to the settings
    // itself.
    logger_->info("You can add this server in " + settings.string() +
                  ":\n\n    <server>\n      <id>my-server</id>\n      <username>" +
                  configuration::ProcessSettings::get("user.name", "user") +
                  "</username>\n      <password>" + ciphered + "</password>\n    </server>\n");
    return ciphered;
}

lang::Future<lang::Unit> MavenServerPasswordCommand::execute() {
    cipherPassword();
    return lang::Future<lang::Unit>::completed({});
}

} // namespace kelpforge::core::command::impl
