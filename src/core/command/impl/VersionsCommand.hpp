#pragma once

#include "core/command/Executable.hpp"
#include "core/command/Identified.hpp"
#include "core/configuration/Option.hpp"
#include "core/http/HttpClientProducer.hpp"
#include "core/lang/Future.hpp"
#include "core/service/Lazy.hpp"
#include "core/service/maven/Maven.hpp"
#include "logging/TavoroLogger.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::core::command::impl {

// Lists the versions of an artifact that the release repository offers, newest first.
class VersionsCommand : public Identified<VersionsCommand, Executable> {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.command.impl.VersionsCommand";

    static constexpr std::string_view kName = "versions";
    static constexpr std::string_view kDescription =
        "List versions for an artifact to know which ones are available.";

    explicit VersionsCommand(service::Registry& registry);

    static const configuration::OptionTable<VersionsCommand>& options();

    lang::Future<lang::Unit> execute() override;

    // The sorted list, newest first.
    lang::Future<std::vector<std::string>> listVersions();

    // The one ordering of version texts: as semantic versions when both parse, else in plain
    // character order. Negative, zero or positive.
    static int compareVersions(const std::string& a, const std::string& b);
    // Newest first; stable, since the mixed ordering above is not transitive.
    static void sortNewestFirst(std::vector<std::string>& versions);

    // The artifact's maven-metadata.xml: 404 gives no version; another status, unreadable
    // metadata or a transport failure fail (an unreachable repository is not "no versions").
    static lang::Future<service::maven::Maven::Versions>
    fetchVersions(std::shared_ptr<const service::maven::Maven> maven,
                  http::HttpClientProducer& client, const std::string& repository,
                  const std::string& groupId, const std::string& artifactId);

private:
    service::Lazy<service::maven::Maven> maven_;
    service::Lazy<http::HttpClientProducer> client_;
    std::shared_ptr<logging::TavoroLogger> logger_;
    std::string group_ = "<unset>";
    std::string artifact_ = "<unset>";
};

} // namespace kelpforge::core::command::impl
