/*
 * Reads an artifact's Maven metadata from the release repository and logs its versions from newest
 * to oldest. execute() runs listVersions() and drops the list; listVersions() validates the two
 * options, has fetchVersions() send the request and parse the answer, then sorts through
 * compareVersions(). Unset options throw straight from the call, before a future exists, while a
 * bad status or unreadable metadata fails the future.
 */
#include "core/command/impl/VersionsCommand.hpp"

#include "core/command/impl/BuildCommand.hpp"
#include "core/http/HttpClient.hpp"
#include "core/http/HttpResponse.hpp"
#include "core/http/Url.hpp"
#include "core/service/Registry.hpp"
#include "core/service/recipe/VersioningService.hpp"
#include "core/util/Errors.hpp"
#include "logging/TavoroLoggers.hpp"

#include <algorithm>

namespace kelpforge::core::command::impl {

VersionsCommand::VersionsCommand(service::Registry& registry)
    : maven_(registry), client_(registry), logger_(logging::TavoroLoggers::getLogger(kClassName)) {}

const configuration::OptionTable<VersionsCommand>& VersionsCommand::options() {
    using configuration::option;
    static const configuration::OptionTable<VersionsCommand> table{
        kClassName,
        {option(&VersionsCommand::group_, "group", "kelpforge.versions.group", "<unset>",
                "Bundle groupId."),
         option(&VersionsCommand::artifact_, "artifact", "kelpforge.versions.artifact", "<unset>",
                "Bundle artifactId.")}};
    return table;
}

int VersionsCommand::compareVersions(const std::string& a, const std::string& b) {
    // Stateless: no registry lookup needed for the ordering.
    service::recipe::VersioningService versioning;
    // Both texts are parsed in the one try, so a single unparsable side sends the pair to the text
    // comparison. The difference matters: "1.10.0" is above "1.9.0" as a semantic version but
    // below it as text, where '1' sorts before '9'.
    try {
        return versioning.toSemanticVersion(a).compareTo(versioning.toSemanticVersion(b));
    } catch (const util::InvalidArgumentError&) {
        return a.compare(b);
    }
}

void VersionsCommand::sortNewestFirst(std::vector<std::string>& versions) {
    // Only a strictly greater result puts a before b, so versions that compare equal keep their
    // incoming order.
    std::stable_sort(
        versions.begin(), versions.end(),
        [](const std::string& a, const std::string& b) { return compareVersions(a, b) > 0; });
}

lang::Future<service::maven::Maven::Versions>
VersionsCommand::fetchVersions(std::shared_ptr<const service::maven::Maven> maven,
                               http::HttpClientProducer& client, const std::string& repository,
                               const std::string& groupId, const std::string& artifactId) {
    std::string group = groupId;
    // Only the group's dots become folders: group org.example and artifact my.tool under repo give
    // repo/org/example/my.tool/maven-metadata.xml, with a slash added after the repository if it
    // has none.
    std::replace(group.begin(), group.end(), '.', '/');
    std::string url = (repository.ends_with('/') ? repository : repository + "/") + group + "/" +
                      artifactId + "/maven-metadata.xml";
    auto request = maven->newHttpRequestFor(url).build();
    // The continuation owns its copies of maven and url; client is borrowed and is not used by the
    // callback.
    return client.httpClient()
        ->sendAsync(request, http::BodyHandlers::ofString())
        .then([maven, url](const http::HttpResponsePtr& response) {
            int status = response->statusCode();
            if (status == 404) {
                return service::maven::Maven::Versions{};
            }
            if (status != 200) {
                throw util::InvalidStateError("Can't read the versions at " +
                                              http::Url::redacted(url) + ": status " +
                                              std::to_string(status));
            }
            // Unreadable metadata is not an artifact without versions: it fails the command.
            try {
                return maven->readVersions(response->body().toString());
            } catch (const std::exception& e) {
                throw util::InvalidStateError("Can't read the versions at " +
                                                  http::Url::redacted(url) + ": " + e.what(),
                                              std::current_exception());
            }
        });
}

lang::Future<std::vector<std::string>> VersionsCommand::listVersions() {
    if (group_ == Executable::UNSET || artifact_ == Executable::UNSET) {
        throw util::InvalidArgumentError("Ensure to set group and artifact for command versions");
    }
    // Runs before the values are placed in the URL path.
    BuildCommand::checkCoordinate("groupId", group_);
    BuildCommand::checkCoordinate("artifactId", artifact_);
    auto maven = maven_.get();
    auto client = client_.get();
    // The callback captures the logger, not this, so it does not depend on the command still being
    // alive.
    return fetchVersions(maven, *client, maven->releaseRepository(), group_, artifact_)
        .then([logger = logger_](const service::maven::Maven::Versions& found) {
            std::vector<std::string> versions = found.versions;
            sortNewestFirst(versions);
            std::string text = "Available version:\n";
            // Versions 2.0 and 1.0 give the lines "- 2.0" and "- 1.0" under the heading; an empty
            // list leaves the heading alone.
            for (size_t i = 0; i < versions.size(); ++i) {
                text += (i == 0 ? "- " : "\n- ") + versions[i];
            }
            logger->info(text);
            return versions;
        });
}

lang::Future<lang::Unit> VersionsCommand::execute() {
    return listVersions().then([](const std::vector<std::string>&) {});
}

} // namespace kelpforge::core::command::impl
