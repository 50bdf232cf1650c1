/*
 * Declares a command without options of its own that reads the rule registry and reports through
 * its logger.
 */
#pragma once

#include "core/command/Executable.hpp"
#include "core/command/Identified.hpp"
#include "logging/TavoroLogger.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace kelpforge::core::service {
// A forward declaration is enough because only a reference and a pointer to the registry appear
// here.
class Registry;
} // namespace kelpforge::core::service

namespace kelpforge::core::command::impl::lint {

// Logs the name of every registered lint rule, in registry order, as one record.
class ListLintCommand : public Identified<ListLintCommand, Executable> {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.ListLintCommand";

    static constexpr std::string_view kName = "list-lint-rules";
    static constexpr std::string_view kDescription =
        "List available linting rules (ease exclusions for ex).";

    explicit ListLintCommand(service::Registry& registry);

    // The names are logged before this returns, so the result is already complete.
    lang::Future<lang::Unit> execute() override;

private:
    // Not owned: the registry must outlive the command, since execute() reads it on each call.
    service::Registry* registry_;
    std::shared_ptr<logging::TavoroLogger> logger_;
};

} // namespace kelpforge::core::command::impl::lint
