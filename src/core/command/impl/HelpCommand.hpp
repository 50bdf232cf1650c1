#pragma once

#include "core/command/Executable.hpp"
#include "core/configuration/Option.hpp"
#include "logging/TavoroLogger.hpp"

#include <memory>
#include <string>

namespace kelpforge::core::service {
class Registry;
}

namespace kelpforge::core::command::impl {

// Lists the commands and their options in the log at INFO.
class HelpCommand : public Executable {
public:
    static constexpr const char* kClassName = "io.tavoro.kelpforge.core.command.impl.HelpCommand";

    explicit HelpCommand(service::Registry& registry);

    static const configuration::OptionTable<HelpCommand>& options();

    std::string name() const override { return "help"; }
    std::string description() const override;
    lang::Future<lang::Unit> execute() override;

private:
    service::Registry& registry_;
    std::shared_ptr<logging::TavoroLogger> logger_;
    std::string command_;
    bool args_ = true;
    bool shared_ = true;
};

} // namespace kelpforge::core::command::impl
