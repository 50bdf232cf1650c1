#include "core/command/impl/HelpCommand.hpp"

#include "core/service/Registry.hpp"
#include "logging/TavoroLoggers.hpp"

namespace kelpforge::core::command::impl {

HelpCommand::HelpCommand(service::Registry& registry)
    : registry_(registry), logger_(logging::TavoroLoggers::getLogger(kClassName)) {}

const configuration::OptionTable<HelpCommand>& HelpCommand::options() {
    using configuration::option;
    static const configuration::OptionTable<HelpCommand> table{
        kClassName,
        {option(&HelpCommand::command_, "command", "kelpforge.help.command", std::string(UNSET),
                "Command to show help for, all commands when unset."),
         option(&HelpCommand::args_, "args", "kelpforge.help.args", "true",
                "Show the options of the commands."),
         option(&HelpCommand::shared_, "shared", "kelpforge.help.shared", "true",
                "Show the options shared by every command.")}};
    return table;
}

std::string HelpCommand::description() const {
    return "Print help.\n// end of short description\nLists the commands and their options.";
}

lang::Future<lang::Unit> HelpCommand::execute() {
    std::string text = "kelpforge: a command-line tool for Kubernetes applications.\n\nCommands:\n";
    for (const auto* registration : registry_.commands()) {
        text += "  " + *registration->commandName + "\n";
    }
    logger_->info(text);
    return lang::Future<lang::Unit>::completed({});
}

} // namespace kelpforge::core::command::impl
