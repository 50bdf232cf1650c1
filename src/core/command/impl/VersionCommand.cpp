/*
 * Logs the version constant and hands it back in a future that is already complete; execute() goes
 * through the same method and only drops the text.
 */
#include "core/command/impl/VersionCommand.hpp"

#include "core/util/Version.hpp"
#include "logging/TavoroLoggers.hpp"

namespace kelpforge::core::command::impl {

VersionCommand::VersionCommand() : logger_(logging::TavoroLoggers::getLogger(kClassName)) {}

lang::Future<std::string> VersionCommand::currentVersion() {
    logger_->info(util::kKelpforgeVersion);
    return lang::Future<std::string>::completed(std::string(util::kKelpforgeVersion));
}

lang::Future<lang::Unit> VersionCommand::execute() {
    return currentVersion().then([](const std::string&) {});
}

} // namespace kelpforge::core::command::impl
