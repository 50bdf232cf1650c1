/*
 * Encrypts one configured value with a codec built from the master password; execute() logs what
 * cipher() returns, so a missing option throws before anything is logged.
 */
#include "core/command/impl/CipherCommand.hpp"

#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"
#include "logging/TavoroLoggers.hpp"
#include "tools/codec/simple/SimpleCodec.hpp"

namespace kelpforge::core::command::impl {

CipherCommand::CipherCommand() : logger_(logging::TavoroLoggers::getLogger(kClassName)) {}

const configuration::OptionTable<CipherCommand>& CipherCommand::options() {
    using configuration::option;
    static const configuration::OptionTable<CipherCommand> table{
        kClassName,
        {option(&CipherCommand::masterPassword_, "masterPassword",
                "kelpforge.cipher.masterPassword", std::string(UNSET), "Master password.."),
         option(&CipherCommand::value_, "value", "kelpforge.cipher.value", std::string(UNSET),
                "Value to cipher.")}};
    return table;
}

std::string CipherCommand::cipher() const {
    // UNSET marks an option that was not given, so a value or password equal to that marker also
    // counts as missing.
    if (value_ == UNSET || masterPassword_ == UNSET) {
        throw util::InvalidArgumentError(
            "Missing master password or value to cipher, ensure both are set.");
    }
    tools::codec::simple::SimpleCodec codec{
        tools::codec::simple::SimpleCodecConfiguration(masterPassword_)};
    // Whitespace around the value, such as a pasted line break, is not part of what gets
    // encrypted. The password is used untrimmed.
    return codec.encrypt(util::text::trimWhitespace(value_));
}

lang::Future<lang::Unit> CipherCommand::execute() {
    logger_->info(cipher());
    return lang::Future<lang::Unit>::completed({});
}

} // namespace kelpforge::core::command::impl
