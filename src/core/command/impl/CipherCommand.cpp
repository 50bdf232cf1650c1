#include "core/command/impl/CipherCommand.hpp"

#include "core/lang/Errors.hpp"
#include "logging/TavoroLoggers.hpp"
#include "tools/codec/simple/SimpleCodec.hpp"

#include <algorithm>
#include <cctype>

namespace kelpforge::core::command::impl {

namespace {

std::string trim(const std::string& text) {
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    auto begin = std::find_if_not(text.begin(), text.end(), blank);
    auto end = std::find_if_not(text.rbegin(), text.rend(), blank).base();
    return begin < end ? std::string(begin, end) : std::string();
}

} // namespace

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
    if (value_ == UNSET || masterPassword_ == UNSET) {
        throw lang::InvalidArgumentError(
            "Missing master password or value to cipher, ensure both are set.");
    }
    tools::codec::simple::SimpleCodec codec{
        tools::codec::simple::SimpleCodecConfiguration(masterPassword_)};
    return codec.encrypt(trim(value_));
}

lang::Future<lang::Unit> CipherCommand::execute() {
    logger_->info(cipher());
    return lang::Future<lang::Unit>::completed({});
}

} // namespace kelpforge::core::command::impl
