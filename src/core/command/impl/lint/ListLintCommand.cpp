/*
 * Joins the names of the registered rules into one text, logs it once and returns an already
 * completed result.
 */
#include "core/command/impl/lint/ListLintCommand.hpp"

#include "core/command/impl/lint/LintingCheck.hpp"
#include "core/service/Registry.hpp"
#include "logging/TavoroLoggers.hpp"

namespace kelpforge::core::command::impl::lint {

ListLintCommand::ListLintCommand(service::Registry& registry)
    : registry_(&registry), logger_(logging::TavoroLoggers::getLogger(kClassName)) {}

lang::Future<lang::Unit> ListLintCommand::execute() {
    std::string lines;
    for (const auto& rule : registry_->all<LintingCheck>()) {
        // Only the first name goes without a line break: rules a and b give " *a\n *b". With no
        // rules an empty text is logged.
        lines += (lines.empty() ? " *" : "\n *") + rule->name();
    }
    logger_->info(lines);
    return lang::Future<lang::Unit>::completed({});
}

} // namespace kelpforge::core::command::impl::lint
