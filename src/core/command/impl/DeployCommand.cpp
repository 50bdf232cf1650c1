/*
 * Builds a bundle and, when a Nexus base URL is set, uploads the resulting jar there. The URL is
 * checked first, then the build runs to its end on the calling thread, then credentials are
 * resolved and the server is probed to learn which API it speaks. The answer fixes the path prefix
 * and HTTP method; a GET on the target path then decides whether the upload may go ahead. The
 * later steps run asynchronously on copies of the command and pass the build result and
 * authorization along.
 */
#include "core/command/impl/DeployCommand.hpp"

#include "core/http/HttpClient.hpp"
#include "core/http/HttpRequest.hpp"
#include "core/http/HttpResponse.hpp"
#include "core/http/Url.hpp"
#include "core/service/Registry.hpp"
#include "core/util/Base64.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"
#include "logging/TavoroLoggers.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace kelpforge::core::command::impl {
namespace {

namespace fs = std::filesystem;
using Result = std::optional<BuildCommand::BuildResult>;

// Gives 0 to 15 for a hex digit of either case, so 'b' and 'B' both give 11, and -1 for anything
// else, which the caller tests for.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decodes in one pass, so decoded output is not decoded again: "p%40ss" becomes "p@ss" (4 * 16 + 0
// = 64), while "%2540" becomes "%40". A percent sign without two hex digits after it is kept as
// typed, and a plus sign stays a plus.
std::string percentDecoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: in "%40" the last index is 2 and passes, while the
        // percent sign in "ab%4" falls through and is copied.
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hexValue(text[i + 1]);
            int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                // Skips the two digits; the loop's own increment steps over the percent sign.
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

} // namespace

// The registry is kept by address because deploy() builds a BuildCommand from it, so it must still
// exist when deploy() is called.
DeployCommand::DeployCommand(service::Registry& registry)
    : registry_(&registry), maven_(registry), client_(registry),
      logger_(logging::TavoroLoggers::getLogger(kClassName)) {}

const configuration::OptionTable<DeployCommand>& DeployCommand::options() {
    using configuration::option;
    // "skip", "auto" and "<unset>" are markers that the code compares as text, so a changed
    // default also changes which branch runs when the option is left out.
    static const configuration::OptionTable<DeployCommand> table{
        kClassName,
        {option(&DeployCommand::dir_, "dir", "kelpforge.deploy.dir", ".", "Project to build."),
         option(&DeployCommand::builddir_, "builddir", "kelpforge.deploy.builddir", "target",
                "Where to build (for build/temp files)."),
         option(&DeployCommand::deployInLocalRepository_, "deployInLocalRepository",
                "kelpforge.deploy.deployInLocalRepository", "true",
                "If `true` it will be added to your local maven repository too."),
         option(&DeployCommand::enableReUpload_, "enableReUpload",
                "kelpforge.deploy.enableReUpload", "auto",
                "If `true` it enables to upload an artifact even if already present. When "
                "`auto` it enables it for snapshots but not for releases."),
         option(&DeployCommand::nexusBaseApi_, "nexusBaseApi", "kelpforge.deploy.nexusBaseApi",
                "skip",
                "If not `skip` it will deploy the artifact on a remote repository (nexus v2 or "
                "v3). Syntax must be a URL pointing to the REST API (base URL). If you don't set "
                "the userinfo (username:password) in the URL it will be looked up in your "
                "settings.xml - potentially ciphered - using the hostname as serverId until you "
                "force it with `--serverId`."),
         option(&DeployCommand::nexusRepository_, "nexusRepository",
                "kelpforge.deploy.nexusRepository", "auto",
                "Nexus repository. It is the repository name the artifact(s) will be uploaded "
                "to. If `auto`, it will be `maven-releases` if the version is a release one and "
                "`maven-snapshots` otherwise."),
         option(&DeployCommand::serverId_, "serverId", "kelpforge.deploy.serverId", "<unset>",
                "ServerId to lookup from your maven settings.xml for remote deployment if "
                "enabled (nexus authentication)."),
         option(&DeployCommand::group_, "group", "kelpforge.deploy.group", "<unset>",
                "Bundle groupId."),
         option(&DeployCommand::artifact_, "artifact", "kelpforge.deploy.artifact", "<unset>",
                "Bundle artifactId."),
         option(&DeployCommand::version_, "version", "kelpforge.deploy.version", "<unset>",
                "Bundle version.")}};
    return table;
}

std::vector<std::string> DeployCommand::complete(const std::map<std::string, std::string>& options,
                                                 const std::string& optionName) {
    (void)options;
    if (optionName == "deployInLocalRepository" || optionName == "enableReUpload") {
        return {"false", "true"};
    }
    return {};
}

lang::Future<lang::Unit> DeployCommand::execute() {
    // The build result matters only to callers of deploy(); here just completion or failure is
    // passed on.
    return deploy().then([](const Result&) {});
}

lang::Future<Result> DeployCommand::deploy() {
    if (nexusBaseApi_ != "skip") {
        // Refused before anything is built: a bad URL must not leave a half-done deployment.
        parseBaseUrl(nexusBaseApi_);
    }
    BuildCommand build(*registry_);
    // Blocks until the build is done, which also keeps the local BuildCommand alive for as long as
    // its work runs. A build error is thrown from here and not carried by the returned future.
    auto result =
        build.doBuild(dir_, builddir_, group_, artifact_, version_, deployInLocalRepository_).get();
    if (nexusBaseApi_ == "skip") {
        logger_->severe("Ensure to set --nexusBaseApi to enable the upload.");
        // The build has succeeded at this point, so the run completes normally; the empty result
        // tells callers that nothing was uploaded.
        return lang::Future<Result>::completed(std::nullopt);
    }
    return doRemoteDeploy(result);
}

// Separates the credentials from the address. With u:p@host/nexus after the scheme, userInfo
// becomes u:p and url keeps the scheme followed by host/nexus/. Without an at sign in that place
// userInfo stays empty.
DeployCommand::BaseUrl DeployCommand::parseBaseUrl(const std::string& url) {
    auto origin = http::Url::originOf(url);
    if (!origin || (origin->scheme != "http" && origin->scheme != "https")) {
        // The URL may carry a password, so only its redacted form goes into the message.
        throw util::InvalidArgumentError("Invalid --nexusBaseApi " + http::Url::redacted(url) +
                                         ": expecting an absolute http or https URL");
    }
    BaseUrl base;
    base.host = origin->host;
    size_t start = url.find("://") + 3;
    // The host part ends at the first slash, question mark or hash, so an at sign further on in a
    // path is not taken for the end of the credentials. Searching backwards picks the last one,
    // which leaves an unescaped at sign in a password intact.
    size_t end = url.find_first_of("/?#", start);
    size_t at = url.substr(0, end).rfind('@');
    if (at != std::string::npos && at >= start) {
        // Decoded only after the split, so an escaped at sign in a password cannot be mistaken for
        // the separator.
        base.userInfo = percentDecoded(std::string_view(url).substr(start, at - start));
        // Later requests and error messages are built from this URL, so the credentials are cut
        // out of it here.
        base.url = url.substr(0, start) + url.substr(at + 1);
    } else {
        base.url = url;
    }
    // Callers append relative paths directly, so the base has to end with a slash.
    if (!base.url.ends_with("/")) {
        base.url += "/";
    }
    return base;
}

// A missing name or password counts as empty: user "u" without a password encodes "u:", giving
// "Basic dTo=".
std::string DeployCommand::authorizationOf(const service::maven::Maven::Server& server) {
    return "Basic " +
           util::Base64::encode(server.username.value_or("") + ":" + server.password.value_or(""));
}

// Credentials in the URL win; otherwise the Maven settings are searched by the given server id, or
// by the host name when no id is set. Blank user info counts as absent and falls back to the
// settings.
service::maven::Maven::Server DeployCommand::findServer(const std::string& url) const {
    BaseUrl base = parseBaseUrl(url);
    if (base.userInfo && !util::text::isBlank(*base.userInfo)) {
        const std::string& info = *base.userInfo;
        size_t colon = info.find(':');
        // Splits at the first colon, so a password may contain colons: "u:a:b" gives user "u" and
        // password "a:b". An empty user name is refused, an empty password is not.
        if (colon == std::string::npos || colon == 0) {
            throw util::InvalidArgumentError(
                "Expecting user:pass pattern when setting userinfo in the uri directly.");
        }
        return {base.host, info.substr(0, colon), info.substr(colon + 1)};
    }
    std::string id = serverId_ != Executable::UNSET ? serverId_ : base.host;
    auto server = maven_->findServerPassword(id);
    if (!server) {
        throw util::InvalidArgumentError("No maven server found (id=" + id + ")");
    }
    return *server;
}

// Gives the status alone and leaves its meaning to the caller. A request that gets no answer has
// no status, so its failure passes through and ends the detection instead of counting as a no.
lang::Future<int> DeployCommand::probe(const std::string& url, const std::string& authorization) {
    auto request = http::HttpRequest::newBuilder(url)
                       .GET()
                       .setHeader("Accept", "application/json")
                       .originBoundHeader("Authorization", authorization)
                       .build();
    return client_->httpClient()
        ->sendAsync(request, http::BodyHandlers::discarding())
        .then([](const http::HttpResponsePtr& response) { return response->statusCode(); });
}

// True only when the status resource answers 2xx with JSON whose data.version is a string starting
// with "2.".
lang::Future<bool> DeployCommand::isNexusV2(const std::string& base,
                                            const std::string& authorization) {
    auto request = http::HttpRequest::newBuilder(base + "service/local/status")
                       .GET()
                       .setHeader("Accept", "application/json")
                       .originBoundHeader("Authorization", authorization)
                       .build();
    return client_->httpClient()
        ->sendAsync(request, http::BodyHandlers::ofString())
        .then([logger = logger_](const http::HttpResponsePtr& response) {
            int status = response->statusCode();
            if (status < 200 || status > 299) {
                return false;
            }
            try {
                auto json = nlohmann::json::parse(response->body().toString());
                const auto& version = json.at("data").at("version");
                if (!version.is_string()) {
                    // Caught just below, so a version of the wrong type ends like missing fields
                    // or unreadable JSON: as not v2.
                    throw util::InvalidStateError("data.version is not a string");
                }
                // Looks at the start of the text only, and the dot matters: "2.15" matches, "20.1"
                // does not.
                return version.get<std::string>().rfind("2.", 0) == 0;
            } catch (const std::exception& e) {
                std::string message = e.what();
                // Another kind of server may well answer with something else here, so the error is
                // only logged at the finest level and detection moves on.
                logger->log(logging::Level::FINEST, std::current_exception(),
                            [&] { return message; });
                return false;
            }
        });
}

lang::Future<bool> DeployCommand::isNexusV3(const std::string& base,
                                            const std::string& authorization) {
    return probe(base + "service/rest/v1/repositories", authorization).then([](int status) {
        // Exactly 200 is required; any other status, 401 included, reads as not v3.
        return status == 200;
    });
}

lang::Future<bool> DeployCommand::isNexusV3Beta(const std::string& base,
                                                const std::string& authorization) {
    return probe(base + "service/rest/beta/repositories", authorization).then([](int status) {
        return status == 200;
    });
}

lang::Future<Result> DeployCommand::doRemoteDeploy(const BuildCommand::BuildResult& result) {
    // Looked up before the first request, so missing credentials stop the deployment before the
    // server is contacted.
    auto server = findServer(nexusBaseApi_);
    std::string authorization = authorizationOf(server);
    // Parsed again because findServer() returns only the credentials, while the requests need the
    // URL without them.
    BaseUrl parsed = parseBaseUrl(nexusBaseApi_);
    std::string base = parsed.url;
    // The origin can be read without a test, since parseBaseUrl() has already accepted this URL.
    if (http::Url::originOf(base)->scheme == "http") {
        logger_->warning("Credentials for " + parsed.host +
                         " are sent over plain http: they travel unencrypted");
    }
    // The steps after an answer run on the client's threads; they hold their own copy of the
    // command, which the launcher may drop once the run is interrupted.
    auto self = std::make_shared<DeployCommand>(*this);
    // Probes go one at a time, v2 first, and the next is sent only if the previous one said no.
    // The result selects the target: POST below content/repositories for v2, PUT below repository
    // for both v3 forms.
    return isNexusV2(base, authorization).compose([self, result, base, authorization](bool v2) {
        if (v2) {
            return self->doUpload(result, base, authorization,
                                  Target{"content/repositories", "POST"});
        }
        return self->isNexusV3(base, authorization)
            .compose([self, base, authorization](bool v3) {
                if (v3) {
                    // An already completed answer skips the beta request and lets both v3 cases
                    // share the step below.
                    return lang::Future<bool>::completed(true);
                }
                return self->isNexusV3Beta(base, authorization);
            })
            .compose([self, result, base, authorization](bool v3) {
                if (!v3) {
                    throw util::InvalidArgumentError("Unsupported nexus: " + base);
                }
                return self->doUpload(result, base, authorization, Target{"repository", "PUT"});
            });
    });
}

// Works out the target URL and asks whether something is already there, then hands over to the
// other overload, which sends the file.
lang::Future<Result> DeployCommand::doUpload(const BuildCommand::BuildResult& result,
                                             const std::string& base,
                                             const std::string& authorization,
                                             const Target& target) {
    bool snapshot = result.version.ends_with(service::maven::Maven::SNAPSHOT_SUFFIX);
    std::string repository = nexusRepository_;
    if (repository == "auto") {
        // Only "auto" is derived from the version; a repository named by the user is taken as it
        // is.
        repository = snapshot ? "maven-snapshots" : "maven-releases";
    }
    std::string groupPath = result.group;
    std::replace(groupPath.begin(), groupPath.end(), '.', '/');
    // Follows the Maven layout: group a.b, artifact c and version 1.0 on v3 end in
    // repository/maven-releases/a/b/c/1.0/c-1.0.jar.
    std::string url = base + target.prefix + "/" + repository + "/" + groupPath + "/" +
                      result.artifact + "/" + result.version + "/" + result.artifact + "-" +
                      result.version + ".jar";
    auto request = http::HttpRequest::newBuilder(url)
                       .GET()
                       .originBoundHeader("Authorization", authorization)
                       .build();
    // The continuation may outlive the object this was called on, so it holds another copy of the
    // command to start the upload from.
    return client_->httpClient()
        ->sendAsync(request, http::BodyHandlers::discarding())
        .compose([self = std::make_shared<DeployCommand>(*this), result, url, authorization,
                  method = target.method, repository, snapshot,
                  reUpload = enableReUpload_](const http::HttpResponsePtr& response) {
            int status = response->statusCode();
            if (status == 401) {
                throw util::InvalidArgumentError("Invalid authorization");
            }
            // A 404 means the place is free. Any other status but 401 counts as already uploaded
            // and needs permission: "true" in any case, or exactly "auto" with a snapshot version.
            // Release 1.0 found with 200 under "auto" is therefore refused, while a snapshot is
            // uploaded again.
            if (status != 404 && !(reUpload == "auto" && snapshot) &&
                util::text::toLower(reUpload) != "true") {
                throw util::InvalidStateError(
                    "Artifact already uploaded, ensure to change its version to reupload it or "
                    "set '--enableReUpload true'");
            }
            return self->doUpload(result, url, authorization, method, repository);
        });
}

lang::Future<Result> DeployCommand::doUpload(const BuildCommand::BuildResult& result,
                                             const std::string& url,
                                             const std::string& authorization,
                                             const std::string& method,
                                             const std::string& repository) {
    std::error_code error;
    // The error code overload gives false instead of throwing, so a jar that is missing or cannot
    // be examined ends in the error below before a request is built.
    if (!fs::is_regular_file(result.jar, error)) {
        throw util::InvalidStateError(
            "Can't upload " + result.jar.string(),
            std::make_exception_ptr(util::IoError("No file " + result.jar.string())));
    }
    auto request = http::HttpRequest::newBuilder(url)
                       .method(method, http::BodyPublishers::ofFile(result.jar))
                       .originBoundHeader("Authorization", authorization)
                       .setHeader("Content-Type", "multipart/form-data")
                       .setHeader("Accept", "application/json")
                       .build();
    return client_->httpClient()
        ->sendAsync(request, http::BodyHandlers::ofString())
        .then([logger = logger_, result, url, method,
               repository](const http::HttpResponsePtr& response) -> Result {
            int status = response->statusCode();
            // Redirects count as failures too, since a 3xx answer does not say that the file was
            // stored. The server's own text is added because it often holds the reason.
            if (status >= 300) {
                throw util::InvalidStateError("Can't upload artifact: (" + method + " " + url +
                                              ") " + std::to_string(status) + "\n" +
                                              response->body().toString());
            }
            logger->info("Uploaded " + result.jar.string() + " on Nexus repository " + repository);
            // A filled result tells the caller that the upload took place, unlike the empty one
            // given when it is skipped.
            return result;
        });
}

} // namespace kelpforge::core::command::impl
