/*
 * Logs the clear text of one configured value: execute() calls decipher(), which reads the two
 * option fields and hands them to a codec built for that one call. Both options must be set
 * beforehand.
 */
#include "core/command/impl/DecipherCommand.hpp"

#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"
#include "logging/TavoroLoggers.hpp"
#include "tools/codec/simple/SimpleCodec.hpp"

namespace kelpforge::core::command::impl {

DecipherCommand::DecipherCommand() : logger_(logging::TavoroLoggers::getLogger(kClassName)) {}

const configuration::OptionTable<DecipherCommand>& DecipherCommand::options() {
    using configuration::option;
    static const configuration::OptionTable<DecipherCommand> table{
        kClassName,
        {option(&DecipherCommand::masterPassword_, "masterPassword",
                "kelpforge.decipher.masterPassword", std::string(UNSET), "Master password.."),
         option(&DecipherCommand::value_, "value", "kelpforge.decipher.value", std::string(UNSET),
                "Value to decipher.")}};
    return table;
}

std::string DecipherCommand::decipher() const {
    // Both fields start as the unset marker, so leaving either out fails here, before a codec is
    // built.
    if (value_ == UNSET || masterPassword_ == UNSET) {
        throw util::InvalidArgumentError(
            "Missing master password or value to decipher, ensure both are set.");
    }
    tools::codec::simple::SimpleCodec codec{
        tools::codec::simple::SimpleCodecConfiguration(masterPassword_)};
    // An indirection to a setting or variable that is not there gives nothing.
    return codec.decrypt(util::text::trimWhitespace(value_)).value_or("");
}

lang::Future<lang::Unit> DecipherCommand::execute() {
    // decipher() runs before the future exists, so its errors are thrown to the caller directly
    // instead of arriving through the returned future.
    logger_->info(decipher());
    return lang::Future<lang::Unit>::completed({});
}

} // namespace kelpforge::core::command::impl
