/*
 * Covers the parts of the Maven client that read project coordinates, lay out repository paths and
 * prepare repository requests. init() has to run first, as it turns the option texts into the root
 * folder, parser factory and header table that the rest reads. A request for an address takes its
 * host's configured headers, or failing that the credentials found in the settings, before the
 * address is set. Two mutexes guard what changes afterwards: the temporary download files and the
 * hosts already warned about.
 */
#include "core/service/maven/Maven.hpp"

#include "core/configuration/process/Properties.hpp"
#include "core/http/Url.hpp"
#include "core/util/Base64.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"
#include "logging/TavoroLoggers.hpp"

#include <sstream>

namespace kelpforge::core::service::maven {
namespace {

namespace fs = std::filesystem;
using util::InvalidArgumentError;
using util::InvalidStateError;
using util::text::isBlank;

} // namespace

// --- records and readers ---

void Maven::GavParser::startElement(std::string_view name) {
    // Giving text a value switches collection on; for other elements it stays off, and their
    // characters are dropped.
    if (name == "groupId" || name == "artifactId" || name == "version") {
        text = std::string();
    }
    elements.emplace_back(name);
}

void Maven::GavParser::characters(std::string_view data) {
    if (text) {
        // Appended and not assigned, because an event parser may deliver one element's text in
        // several pieces.
        text->append(data);
    }
}

void Maven::GavParser::endElement(std::string_view name) {
    // The closing element must leave the stack first, so that back() is its parent in the test
    // below.
    if (!elements.empty()) {
        elements.pop_back();
    }
    if (text && !elements.empty()) {
        const std::string& parent = elements.back();
        std::optional<std::string>* field = name == "groupId"      ? &groupId
                                            : name == "artifactId" ? &artifactId
                                            : name == "version"    ? &version
                                                                   : nullptr;
        // The project's own values, else the parent's version and group when the project has none.
        bool own = field != nullptr && parent == "project";
        // A size of 2 means the stack is exactly the root and its parent element, which keeps out
        // deeper elements of that name. With 1.0 in the parent and 2.0 in the project, the result
        // is 2.0 in either order: the own value overwrites, the inherited one only fills a gap.
        // The artifactId is not inherited.
        bool inherited = (name == "version" || name == "groupId") && parent == "parent" &&
                         elements.size() == 2 && !*field;
        if (own || inherited) {
            *field = util::text::trimWhitespace(*text);
        }
    }
    // Ends collection at every closing tag, so an enclosing element cannot store text left over
    // from its child.
    text.reset();
}

// --- the service ---

Maven::Maven(Registry& registry)
    : client_(registry), log_(logging::TavoroLoggers::getLogger(kClassName)) {}

const configuration::OptionTable<Maven>& Maven::options() {
    using configuration::option;
    // Built once, on the first call. The default texts here agree with the field initializers of
    // the class, and "<unset>" marks an option that init() treats as absent.
    static const configuration::OptionTable<Maven> table{
        kClassName,
        {option(&Maven::m2CacheConfig_, "m2CacheConfig", "kelpforge.maven.cache", "auto",
                "Where to cache maven dependencies. If set to `auto`, `$HOME/.m2/repository` is "
                "used."),
         option(&Maven::forceCustomSettingsXml_, "forceCustomSettingsXml",
                "kelpforge.maven.forceCustomSettingsXml", "false",
                "If `true` we only use `cache` value and never fallback on default maven "
                "settings.xml location."),
         option(&Maven::connectTimeout_, "connectTimeout", "kelpforge.maven.http.connectTimeout",
                "30000",
                "When fetching a dependency using HTTP, the connection timeout for this "
                "dependency."),
         option(&Maven::stallTimeout_, "stallTimeout", "kelpforge.maven.http.stallTimeout", "30000",
                "How long, in milliseconds, a request to a repository (metadata, downloads, "
                "checksums, the self-update) may receive nothing before it fails, ignored if <= "
                "0."),
         option(&Maven::preferCustomSettingsXml_, "preferCustomSettingsXml",
                "kelpforge.maven.preferCustomSettingsXml", "true",
                "If `true` and a `settings.xml` is in the `cache` folder, it is used before the "
                "default maven `~/.m2/settings.xml`."),
         option(&Maven::canDownload_, "canDownload",
                "kelpforge.maven.repositories.downloads.enabled", "false",
                "Enable the download, i.e. ensure it runs only with local maven repository."),
         option(
             &Maven::httpHeaders_, "httpHeaders", "kelpforge.maven.repositories.httpHeaders",
             "<unset>",
             "Properties to define the headers to set per repository, syntax is `host1=headerName "
             "headerValue` and it supports as much lines as used repositories. Note that you "
             "can use maven `~/.m2/settings.xml` servers (potentially ciphered) "
             "username/password pairs. In this last case the server id must be "
             "`kelpforge.<server host>`. Still in settings.xml case, if the username is null "
             "the password value is used as raw `Authorization` header else "
             "username/password is encoded as a basic header."),
         option(&Maven::releaseRepository_, "releaseRepository",
                "kelpforge.maven.repositories.release", "https://repo.maven.apache.org/maven2/",
                "Default release repository."),
         option(&Maven::snapshotRepositoryConfig_, "snapshotRepository",
                "kelpforge.maven.repositories.snapshot", "<unset>",
                "Default snapshot repository, not set by default.")}};
    return table;
}

void Maven::init() {
    if (snapshotRepositoryConfig_ != "<unset>") {
        snapshotRepository_ = snapshotRepositoryConfig_;
    }
    m2_ = m2Home();
    factory_ = XmlParserFactory{};
    // A header text that cannot be parsed makes init() fail, not the first request.
    headers_ = httpHeaders_ == "<unset>" ? Headers{} : parseHttpHeaders();
}

void Maven::close() {
    std::set<fs::path> running;
    {
        // The set is emptied under the lock and the files are deleted after it is released, so
        // downloads that need the lock do not wait for the disk.
        std::lock_guard guard(partsLock_);
        running.swap(parts_);
    }
    for (const auto& part : running) {
        // The error_code form does not throw on a failed removal, so one stubborn file does not
        // keep the others in place.
        std::error_code ignored;
        fs::remove(part, ignored);
    }
}

// For base "repo", group "org.acme", artifact "demo", both versions "1.0", classifier "-sources"
// and type "jar", the result is "repo/org/acme/demo/1.0/demo-1.0-sources.jar". The two versions
// are separate because a timestamped snapshot file lies in the folder of its "-SNAPSHOT" version.
// Without a base the path is relative.
std::string Maven::toRelativePath(const std::optional<std::string>& base,
                                  const std::string& groupId, const std::string& artifactId,
                                  const std::string& fileVersion,
                                  const std::optional<std::string>& classifier,
                                  const std::string& type, const std::string& folderVersion) const {
    std::string out;
    if (base) {
        out = *base;
        if (!out.ends_with('/')) {
            out += '/';
        }
    }
    std::string group = groupId;
    std::replace(group.begin(), group.end(), '.', '/');
    out += group + "/" + artifactId + "/" + folderVersion + "/" + artifactId + "-" + fileVersion;
    if (classifier && !util::text::isBlank(*classifier)) {
        // The classifier must bring its own leading dash; none is added here.
        out += *classifier;
    }
    return out + "." + type;
}

Maven::GavParser Maven::extractGav(std::istream& input) const {
    GavParser parser;
    try {
        std::ostringstream text;
        text << input.rdbuf();
        if (input.bad()) {
            throw util::IoError("Can't read the project file");
        }
        // The parser is both the handler that receives the events and the value returned.
        // Coordinates the document lacks stay absent, and checking for them is left to the caller.
        factory_.parse(text.str(), parser);
    } catch (const util::IoError& e) {
        throw InvalidStateError(std::string("Can't read the project coordinates: ") + e.what(),
                                std::current_exception());
    }
    return parser;
}

// --- repository requests ---

Maven::Headers Maven::parseHttpHeaders() const {
    std::map<std::string, std::string> lines;
    try {
        lines = configuration::Properties::parse(httpHeaders_);
    } catch (const InvalidArgumentError& e) {
        throw InvalidStateError(
            std::string("Can't read kelpforge.maven.repositories.httpHeaders: ") + e.what(),
            std::current_exception());
    }
    Headers out;
    for (const auto& [host, line] : lines) {
        // The host's entry is created before the blank test on purpose of the lookup in
        // newHttpRequest: a host with a blank line gets an empty table, which still counts as
        // configured and so keeps the settings credentials from being used.
        auto& table = out[host];
        if (util::text::isBlank(line)) {
            continue;
        }
        // Only the first space separates name from value: "X-Token abc def" gives header X-Token
        // with value "abc def". A line without a space becomes a header with an empty value.
        size_t space = line.find(' ');
        if (space == std::string::npos) {
            table[util::text::trimWhitespace(line)] = "";
        } else {
            table[util::text::trimWhitespace(line.substr(0, space))] =
                util::text::trimWhitespace(line.substr(space + 1));
        }
    }
    return out;
}

http::HttpRequest::Builder Maven::newHttpRequest(const std::string& host) const {
    auto builder = http::HttpRequest::newBuilder();
    builder.GET();
    if (stallTimeout_ > 0) {
        // A repository that stops sending mid-body would otherwise hold the run for ever.
        builder.stallTimeout(std::chrono::milliseconds(stallTimeout_));
    }
    if (auto configured = headers_.find(host); configured != headers_.end()) {
        for (const auto& [name, value] : configured->second) {
            builder.originBoundHeader(name, value);
        }
        // Configured headers replace the settings lookup altogether; the two sources are never
        // merged.
        return builder;
    }
    try {
        if (auto server = findServerPassword("kelpforge." + host)) {
            // Without a user name the password is the whole header value, which allows schemes
            // other than Basic. With neither, no header is set.
            if (!server->username) {
                if (server->password) {
                    builder.originBoundHeader("Authorization", *server->password);
                }
            } else {
                // An absent password is encoded as empty, so the colon that Basic credentials
                // require is still there.
                builder.originBoundHeader("Authorization",
                                          "Basic " +
                                              util::Base64::encode(*server->username + ":" +
                                                                   server->password.value_or("")));
            }
        }
    } catch (const std::exception& e) {
        // No settings is the common case; the message names files, never a secret.
        std::string message = e.what();
        log_->log(logging::Level::FINEST, std::current_exception(), [&] { return message; });
        // A failed lookup does not fail the request: it goes out without an Authorization header,
        // and the repository decides whether to accept it.
        builder.removeHeader("Authorization");
    }
    return builder;
}

http::HttpRequest::Builder Maven::newHttpRequestFor(const std::string& uri) const {
    auto origin = http::Url::originOf(uri);
    std::string host = origin ? origin->host : std::string();
    auto builder = newHttpRequest(host);
    builder.uri(uri);
    // Tests the headers actually set, whichever source they came from, so a plain http request
    // without any stays silent.
    if (origin && origin->scheme == "http" && !builder.originBoundHeaders().empty()) {
        bool first = false;
        {
            std::lock_guard guard(warnedLock_);
            // insert() reports true only for a host not yet in the set, so concurrent requests to
            // one host give a single warning. The lock is released before logging.
            first = warnedHosts_.insert(host).second;
        }
        if (first) {
            log_->warning("Credentials for " + host +
                          " are sent over plain http: they travel unencrypted");
        }
    }
    return builder;
}

} // namespace kelpforge::core::service::maven
