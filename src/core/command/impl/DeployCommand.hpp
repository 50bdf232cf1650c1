#pragma once

#include "core/command/Executable.hpp"
#include "core/command/Identified.hpp"
#include "core/command/impl/BuildCommand.hpp"
#include "core/configuration/Option.hpp"
#include "core/http/HttpClientProducer.hpp"
#include "core/lang/Future.hpp"
#include "core/service/Lazy.hpp"
#include "core/service/maven/Maven.hpp"
#include "logging/TavoroLogger.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::core::command::impl {

// Builds the bundle as `build` does, then uploads it to a Nexus repository manager (version 2
// or 3, told apart by probing its REST API) with Basic credentials from the URL or the settings.
class DeployCommand : public Identified<DeployCommand, CompletingExecutable> {
public:
    static constexpr const char* kClassName = "io.tavoro.kelpforge.core.command.impl.DeployCommand";

    static constexpr std::string_view kName = "deploy";
    static constexpr std::string_view kDescription =
        "Build and deploy a project. It inherits from most configuration of build command and "
        "adds remote repository settings.";

    // Where and how an archive goes for one kind of Nexus.
    struct Target {
        std::string prefix; // "content/repositories" or "repository"
        std::string method; // "POST" or "PUT"
    };

    // A base URL read apart: the credentials it carries and the URL without them.
    struct BaseUrl {
        std::string url; // without user information, ending with "/"
        std::string host;
        std::optional<std::string> userInfo; // percent-decoded
    };

    explicit DeployCommand(service::Registry& registry);

    static const configuration::OptionTable<DeployCommand>& options();

    lang::Future<lang::Unit> execute() override;
    std::vector<std::string> complete(const std::map<std::string, std::string>& options,
                                      const std::string& optionName) override;

    // Empty when nothing was uploaded.
    lang::Future<std::optional<BuildCommand::BuildResult>> deploy();
    lang::Future<std::optional<BuildCommand::BuildResult>>
    doRemoteDeploy(const BuildCommand::BuildResult& result);
    lang::Future<bool> isNexusV2(const std::string& base, const std::string& authorization);
    lang::Future<bool> isNexusV3(const std::string& base, const std::string& authorization);
    lang::Future<bool> isNexusV3Beta(const std::string& base, const std::string& authorization);
    // The existence check and its decision, then the upload.
    lang::Future<std::optional<BuildCommand::BuildResult>>
    doUpload(const BuildCommand::BuildResult& result, const std::string& base,
             const std::string& authorization, const Target& target);
    lang::Future<std::optional<BuildCommand::BuildResult>>
    doUpload(const BuildCommand::BuildResult& result, const std::string& url,
             const std::string& authorization, const std::string& method,
             const std::string& repository);
    service::maven::Maven::Server findServer(const std::string& url) const;

    // Throws InvalidArgumentError for a text that is not an absolute http(s) URL.
    static BaseUrl parseBaseUrl(const std::string& url);
    static std::string authorizationOf(const service::maven::Maven::Server& server);

private:
    lang::Future<int> probe(const std::string& url, const std::string& authorization);

    service::Registry* registry_;
    service::Lazy<service::maven::Maven> maven_;
    service::Lazy<http::HttpClientProducer> client_;
    std::shared_ptr<logging::TavoroLogger> logger_;
    std::string dir_ = ".";
    std::string builddir_ = "target";
    bool deployInLocalRepository_ = true;
    std::string enableReUpload_ = "auto";
    std::string nexusBaseApi_ = "skip";
    std::string nexusRepository_ = "auto";
    std::string serverId_ = "<unset>";
    std::string group_ = "<unset>";
    std::string artifact_ = "<unset>";
    std::string version_ = "<unset>";
};

} // namespace kelpforge::core::command::impl
