/*
 * Reads maven-metadata.xml to find out which versions a repository offers and which concrete
 * version a keyword or snapshot stands for. fetchText gets the document, and one of two
 * event-driven parsers collects values from it: a flat one for single fields, and one that follows
 * nesting for the version list. findVersion and findAvailableVersions fall back to the given
 * version or an empty result when the fetch fails, whereas readVersions throws on content it can't
 * accept. Parsers are created for each call, so no parsing state is shared between requests.
 */
#include "core/service/maven/Maven.hpp"

#include "core/http/Url.hpp"
#include "core/lang/CompletionFutures.hpp"
#include "core/service/maven/MavenTexts.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Hashing.hpp"
#include "core/util/Text.hpp"
#include "logging/TavoroLoggers.hpp"

#include <algorithm>

namespace kelpforge::core::service::maven {
namespace {

namespace fs = std::filesystem;
using texts::isKeyword;
using texts::printable;
using texts::redacted;
using util::InvalidArgumentError;
using util::InvalidStateError;
using util::text::equalsIgnoreCase;
using util::text::isBlank;
using util::text::trim;

} // namespace

int32_t Maven::Versions::hashCode() const {
    return util::hashing::combine(latest, release, versions);
}

// A missing latest or release prints as null, so an empty result reads Maven.Versions(latest=null,
// release=null, versions=[]).
std::string Maven::Versions::toString() const {
    std::string list;
    for (const auto& version : versions) {
        list += (list.empty() ? "" : ", ") + version;
    }
    return "Maven.Versions(latest=" + latest.value_or("null") +
           ", release=" + release.value_or("null") + ", versions=[" + list + "])";
}

// Matches elements by name alone, wherever they are nested. Starting a known element empties its
// field, so the last occurrence wins, and an element without text leaves an empty string rather
// than no value. filling points into this same parser, which therefore must stay where it is while
// parsing runs.
void Maven::QuickMvnMetadataParser::startElement(std::string_view name) {
    std::optional<std::string>* field = equalsIgnoreCase(name, "timestamp")     ? &timestamp
                                        : equalsIgnoreCase(name, "buildNumber") ? &buildNumber
                                        : equalsIgnoreCase(name, "latest")      ? &latest
                                        : equalsIgnoreCase(name, "release")     ? &release
                                                                                : nullptr;
    if (field != nullptr) {
        *field = std::string();
        filling = field;
    }
}

// A parser may deliver one element's text in several pieces, so they are appended. Text outside a
// known element, such as indentation, is dropped.
void Maven::QuickMvnMetadataParser::characters(std::string_view data) {
    if (filling != nullptr) {
        (*filling)->append(data);
    }
}

// Any end tag stops the filling; otherwise the whitespace after an element would be added to its
// value.
void Maven::QuickMvnMetadataParser::endElement(std::string_view) {
    filling = nullptr;
}

// Follows the nesting versioning, versions, version, so that a version element directly under the
// root is not taken for a listed one. The first element seen is kept as the root, which
// readVersions checks. Having a value in current is what marks text as wanted.
void Maven::VersionsExtractor::startElement(std::string_view name) {
    if (!root) {
        root = std::string(name);
    }
    if (equalsIgnoreCase(name, "versioning")) {
        inVersioning = true;
    } else if (inVersioning && equalsIgnoreCase(name, "versions")) {
        inVersions = true;
    } else if ((inVersions && equalsIgnoreCase(name, "version")) ||
               (inVersioning &&
                (equalsIgnoreCase(name, "release") || equalsIgnoreCase(name, "latest")))) {
        current = std::string();
    }
}

void Maven::VersionsExtractor::characters(std::string_view data) {
    if (current) {
        current->append(data);
    }
}

// Stores the collected text by the name of the element that ends. Entries of the list are trimmed
// and blank ones dropped, while release and latest are kept as written.
void Maven::VersionsExtractor::endElement(std::string_view name) {
    if (equalsIgnoreCase(name, "versioning")) {
        inVersioning = false;
    } else if (inVersioning && equalsIgnoreCase(name, "versions")) {
        inVersions = false;
    } else if (current) {
        if (equalsIgnoreCase(name, "release")) {
            release = std::move(*current);
            // Moving the string out leaves the optional engaged, so without the reset the
            // following whitespace would still be collected.
            current.reset();
        } else if (equalsIgnoreCase(name, "latest")) {
            latest = std::move(*current);
            current.reset();
        } else if (inVersions && equalsIgnoreCase(name, "version")) {
            if (!isBlank(*current)) {
                versions.push_back(trim(*current));
            }
            current.reset();
        }
    }
}

// --- repository metadata and versions ---

lang::Future<std::string> Maven::fetchText(const std::string& url) const {
    auto request = newHttpRequestFor(url).build();
    auto client = client_->httpClient();
    return lang::CompletionFutures::handled(
               [&] { return client->sendAsync(request, http::BodyHandlers::ofString()); })
        .then([url](const http::HttpResponsePtr& response) {
            if (response->statusCode() != 200) {
                throw InvalidStateError("Invalid " + redacted(url) + " response: " +
                                        http::Url::redactedIn(response->toString()));
            }
            return response->body().text();
        });
}

// Tells a missing file from a failed request: a status other than 200 gives an empty optional,
// while a request that brought no response throws with its cause. verifyChecksum relies on this to
// move on to the next checksum only after an answer.
lang::Future<std::optional<std::string>> Maven::fetchIfPresent(const std::string& url) const {
    auto request = newHttpRequestFor(url).build();
    auto client = client_->httpClient();
    return lang::CompletionFutures::handled(
               [&] { return client->sendAsync(request, http::BodyHandlers::ofString()); })
        .handle([url](const http::HttpResponsePtr* response, std::exception_ptr error) {
            if (error) {
                throw InvalidStateError("Can't fetch " + redacted(url),
                                        util::errors::unwrap(error));
            }
            if ((*response)->statusCode() != 200) {
                return std::optional<std::string>();
            }
            return std::optional<std::string>((*response)->body().text());
        });
}

// Turns a version into the one to use in a file name. Keywords are looked up in the artifact's
// metadata and snapshots in the metadata of their version folder. Everything else, including any
// version when the base is absent or does not start with http, comes back unchanged without a
// request.
lang::Future<std::string> Maven::findVersion(const std::optional<std::string>& base,
                                             const std::string& groupId,
                                             const std::string& artifactId,
                                             const std::string& version) const {
    std::string root;
    if (base && !base->empty()) {
        root = base->ends_with('/') ? *base : *base + "/";
    }
    std::string group = groupId;
    std::replace(group.begin(), group.end(), '.', '/');
    bool keyword = isKeyword(version);
    std::string url;
    // Keywords are tested first because one may itself end with the snapshot suffix, and no
    // version folder of that name is to be expected. For org.example and demo the path is
    // org/example/demo/maven-metadata.xml; for the snapshot 1.0-SNAPSHOT that version comes before
    // the file name.
    if (keyword && root.starts_with("http")) {
        url = root + group + "/" + artifactId + "/maven-metadata.xml";
    } else if (version.ends_with(SNAPSHOT_SUFFIX) && root.starts_with("http")) {
        url = root + group + "/" + artifactId + "/" + version + "/maven-metadata.xml";
    } else {
        return lang::Future<std::string>::completed(version);
    }
    return fetchText(url)
        .then([this, version, keyword](const std::string& metadata) {
            return keyword ? extractRealVersion(version, metadata)
                           : extractLastSnapshotVersion(version, metadata);
        })
        .exceptionally([this, version](std::exception_ptr error) {
            auto failure = util::errors::unwrap(error);
            log_->log(logging::Level::SEVERE, failure, [&] {
                return http::Url::redactedIn(util::errors::message(failure)) +
                       "\nWill default to version=" + version + ".";
            });
            return version;
        });
}

// Picks the version a keyword stands for. With the snapshot suffix that is latest, or else the
// last listed snapshot; without it, release wins over latest. Unreadable metadata or missing
// values give the keyword back, which resolve recognises as not resolved.
std::string Maven::extractRealVersion(const std::string& version, std::string_view metadata) const {
    QuickMvnMetadataParser parser;
    VersionsExtractor listed;
    try {
        factory_.parse(metadata, parser);
        // The list is needed only when a snapshot keyword finds no latest, so the second parse is
        // skipped otherwise.
        if (version.ends_with(SNAPSHOT_SUFFIX) && !parser.latest) {
            factory_.parse(metadata, listed);
        }
    } catch (const std::exception&) {
        return version;
    }
    if (version.ends_with(SNAPSHOT_SUFFIX)) {
        if (parser.latest) {
            return *parser.latest;
        }
        // Maven's deploy writes no latest element: the last snapshot it listed is the latest.
        auto last = std::find_if(listed.versions.rbegin(), listed.versions.rend(),
                                 [](const std::string& v) { return v.ends_with(SNAPSHOT_SUFFIX); });
        return last != listed.versions.rend() ? *last : version;
    }
    return parser.release ? *parser.release : parser.latest ? *parser.latest : version;
}

// Names the newest build of a snapshot. Both timestamp and build number are needed, since one
// alone names no file; without them the version is returned unchanged.
std::string Maven::extractLastSnapshotVersion(const std::string& version,
                                              std::string_view metadata) const {
    QuickMvnMetadataParser parser;
    try {
        factory_.parse(metadata, parser);
    } catch (const std::exception&) {
        return version;
    }
    if (!parser.timestamp || !parser.buildNumber) {
        return version;
    }
    // The version must end with the suffix, or the subtraction would cut the wrong part;
    // findVersion calls this only for such versions. With timestamp T and build number 7,
    // 1.0-SNAPSHOT becomes 1.0-T-7.
    return version.substr(0, version.size() - std::string_view(SNAPSHOT_SUFFIX).size()) + "-" +
           *parser.timestamp + "-" + *parser.buildNumber;
}

// The strict reader: unlike extractVersions it throws, so a caller can tell a wrong document from
// one that lists nothing. Its messages begin with "it is" and so read as the continuation of a
// sentence.
Maven::Versions Maven::readVersions(std::string_view metadata) const {
    VersionsExtractor extractor;
    try {
        factory_.parse(metadata, extractor);
    } catch (const std::exception& e) {
        throw InvalidStateError(std::string("it is no XML: ") + e.what(), std::current_exception());
    }
    // Well-formed XML may still be something else, such as an XHTML page with the root html, which
    // would otherwise pass as metadata without versions.
    if (!extractor.root || !util::text::equalsIgnoreCase(*extractor.root, "metadata")) {
        throw InvalidStateError("it is no Maven metadata: its root element is <" +
                                printable(extractor.root.value_or("")) + ">, not <metadata>");
    }
    return Versions{extractor.latest, extractor.release, extractor.versions};
}

// The lenient reader: metadata that can't be parsed is logged at the finest level and gives an
// empty result, even if some versions had been collected before the error.
Maven::Versions Maven::extractVersions(std::string_view metadata) const {
    VersionsExtractor extractor;
    try {
        factory_.parse(metadata, extractor);
    } catch (const std::exception& e) {
        std::string message = e.what();
        log_->log(logging::Level::FINEST, std::current_exception(), [&] { return message; });
        return {};
    }
    return Versions{extractor.latest, extractor.release, extractor.versions};
}

// Lists what one repository offers for an artifact. A failed fetch ends as an empty Versions, so
// the result alone does not tell an unreachable repository from one without versions; the reason
// is only in the log.
lang::Future<Maven::Versions> Maven::findAvailableVersions(const std::string& base,
                                                           const std::string& groupId,
                                                           const std::string& artifactId) const {
    log_->finest([&] { return "Looking for available version of " + groupId + ":" + artifactId; });
    std::string group = groupId;
    std::replace(group.begin(), group.end(), '.', '/');
    std::string url = (base.ends_with('/') ? base : base + "/") + group + "/" + artifactId +
                      "/maven-metadata.xml";
    return fetchText(url)
        .then([this](const std::string& metadata) { return extractVersions(metadata); })
        .exceptionally([this](std::exception_ptr error) {
            log_->finest([&] {
                return http::Url::redactedIn(util::errors::message(util::errors::unwrap(error)));
            });
            return Versions{};
        });
}

lang::Future<std::vector<std::string>>
Maven::findAvailableVersions(const std::string& groupId, const std::string& artifactId) const {
    // Only the release repository is asked, and latest and release are dropped from the answer.
    return findAvailableVersions(releaseRepository_, groupId, artifactId)
        .then([](const Versions& versions) { return versions.versions; });
}

} // namespace kelpforge::core::service::maven
