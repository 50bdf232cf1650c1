#pragma once

#include "core/command/Executable.hpp"
#include "core/command/Identified.hpp"
#include "core/lang/Future.hpp"
#include "logging/TavoroLogger.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace kelpforge::core::service {
class Registry;
}

namespace kelpforge::core::command::impl {

// Logs the tool's own version.
class VersionCommand : public Identified<VersionCommand, Executable> {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.command.impl.VersionCommand";

    static constexpr std::string_view kName = "version";
    static constexpr std::string_view kDescription = "Shows the application version.";

    VersionCommand();
    explicit VersionCommand(service::Registry&) : VersionCommand() {}

    lang::Future<lang::Unit> execute() override;

    // Logs the version and completes with it (what a version check compares with).
    lang::Future<std::string> currentVersion();

private:
    std::shared_ptr<logging::TavoroLogger> logger_;
};

} // namespace kelpforge::core::command::impl
