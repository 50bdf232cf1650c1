#pragma once

#include "core/command/Executable.hpp"
#include "core/command/Identified.hpp"
#include "core/configuration/Option.hpp"
#include "core/http/HttpClientProducer.hpp"
#include "core/lang/Future.hpp"
#include "core/service/Lazy.hpp"
#include "core/service/maven/Maven.hpp"
#include "logging/TavoroLogger.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kelpforge::core::command::impl {

// Compares the running version with the newest release of the tool in a Maven repository and,
// when asked, replaces the installed program by that release, keeping one backup.
class CheckUpdateCommand : public Identified<CheckUpdateCommand, Executable> {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.command.impl.CheckUpdateCommand";

    static constexpr std::string_view kName = "check-update";
    static constexpr std::string_view kDescription =
        "Check if a new version is available.\n// end of short description\n\n"
        "IMPORTANT: this command only works for amd64 linux machines.";

    explicit CheckUpdateCommand(service::Registry& registry);

    static const configuration::OptionTable<CheckUpdateCommand>& options();

    lang::Future<lang::Unit> execute() override;

    // The running version when it is the newest, else the newest version text.
    lang::Future<std::string> checkUpdate();

    // installLocation with ${user.home} and {{user.home}} replaced by the home text.
    static std::filesystem::path resolveInstallLocation(const std::string& location,
                                                        const std::string& home);

private:
    lang::Future<std::string> onVersions(const std::string& current, const std::string& where,
                                         const service::maven::Maven::Versions& found);
    lang::Future<std::string> update(const std::string& current, const std::string& newest);

    service::Lazy<service::maven::Maven> maven_;
    service::Lazy<http::HttpClientProducer> client_;
    std::shared_ptr<logging::TavoroLogger> logger_;
    std::string repository_ = "https://repo.maven.apache.org/maven2/";
    std::string groupId_ = "io.tavoro";
    std::string artifactId_ = "kelpforge-core";
    std::string classifier_ = "Linux-amd64";
    std::string type_ = "bin";
    std::string installLocation_ = "{{user.home}}/.tavoro/kelpforge/bin/kelpforge";
    bool update_ = false;
};

} // namespace kelpforge::core::command::impl
