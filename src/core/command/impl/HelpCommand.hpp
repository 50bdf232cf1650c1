#pragma once

#include "core/command/Executable.hpp"
#include "core/command/Identified.hpp"
#include "core/configuration/Option.hpp"
#include "core/service/Lazy.hpp"
#include "core/service/ParameterExtractor.hpp"
#include "logging/TavoroLogger.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::core::service {
class CompletionService;
class Registry;
} // namespace kelpforge::core::service

namespace kelpforge::core::command::impl {

// Writes the visible commands, their options and the options shared by every command into the
// log as one INFO message; also what the launcher shows when no command matches.
class HelpCommand : public Identified<HelpCommand, CompletingExecutable> {
public:
    static constexpr const char* kClassName = "io.tavoro.kelpforge.core.command.impl.HelpCommand";

    static constexpr std::string_view kName = "help";
    static constexpr std::string_view kDescription = "Print help for all available commands.";

    explicit HelpCommand(service::Registry& registry);

    static const configuration::OptionTable<HelpCommand>& options();

    lang::Future<lang::Unit> execute() override;
    std::vector<std::string> complete(const std::map<std::string, std::string>& options,
                                      const std::string& optionName) override;

    // The message execute() logs, its texts read from the registration rows. Creates every
    // registered command (so that bad settings of one fail help) but no shared service.
    std::string helpText();

    // The text of a description before its "\n//" marker, or all of it without one.
    static std::string shortDescription(std::string_view description);
    // Wraps at 80 columns, continuation lines indented by `indentation` blanks; empty lines and
    // "* " items start new indented lines.
    static std::string reflowText(const std::string& text, std::size_t indentation);
    // One sorted line per option: name, default, reflowed description.
    static std::string toString(const std::vector<service::ParameterExtractor::Parameter>& options);

private:
    std::string commandBlock(const service::Registration& registration,
                             const std::string& commandName, std::string_view description) const;
    std::string sharedOptions() const;

    service::Registry& registry_;
    service::Lazy<service::CompletionService> completion_;
    std::shared_ptr<logging::TavoroLogger> logger_;
    std::string command_;
    bool showArgs_ = true;
    bool showSharedOptions_ = true;
};

} // namespace kelpforge::core::command::impl
