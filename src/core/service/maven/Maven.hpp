#pragma once

#include "core/configuration/ConfigHolder.hpp"
#include "core/configuration/Option.hpp"
#include "core/http/HttpClientProducer.hpp"
#include "core/http/HttpRequest.hpp"
#include "core/lang/Future.hpp"
#include "core/lang/Limiter.hpp"
#include "core/service/Lazy.hpp"
#include "core/service/maven/XmlParserFactory.hpp"
#include "core/util/Errors.hpp"
#include "logging/TavoroLogger.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelpforge::core::service::maven {

// The Maven client of the run: the local repository, project coordinates, the user's settings
// (servers, credentials, master password), the headers of every repository request, repository
// metadata and the resolution of coordinates to files of the local repository. Its settings,
// root folder, parser factory and per-host headers are fixed by init().
class Maven : public configuration::ConfigHolder {
public:
    static constexpr const char* kClassName = "io.tavoro.kelpforge.core.service.maven.Maven";
    // NOLINTNEXTLINE(readability-identifier-naming): Maven's own name for it
    static constexpr const char* SNAPSHOT_SUFFIX = "-SNAPSHOT";

    // What is wrong in a coordinate text; callers get it as the cause of an InvalidArgumentError.
    class CoordinatesError : public util::KelpforgeError {
    public:
        explicit CoordinatesError(const std::string& message) : KelpforgeError(message) {}
        const char* typeName() const noexcept override {
            return "kelpforge::core::service::maven::Maven::CoordinatesError";
        }
    };

    // The versions of one artifact as its artifact-level maven-metadata.xml lists them.
    struct Versions {
        std::optional<std::string> latest;
        std::optional<std::string> release;
        std::vector<std::string> versions;

        bool operator==(const Versions&) const = default;
        int32_t hashCode() const;
        std::string toString() const;
    };

    // The elements that resolve a version, wherever they are in the document; the last of each
    // name wins.
    struct QuickMvnMetadataParser : XmlHandler {
        std::optional<std::string> timestamp;
        std::optional<std::string> buildNumber;
        std::optional<std::string> latest;
        std::optional<std::string> release;
        std::optional<std::string>* filling = nullptr;

        void startElement(std::string_view name) override;
        void endElement(std::string_view name) override;
        void characters(std::string_view data) override;
    };

    // The latest, release and version list inside versioning.
    struct VersionsExtractor : XmlHandler {
        std::optional<std::string> root; // the document's first element
        bool inVersioning = false;
        bool inVersions = false;
        std::optional<std::string> latest;
        std::optional<std::string> release;
        std::vector<std::string> versions;
        std::optional<std::string> current;

        void startElement(std::string_view name) override;
        void endElement(std::string_view name) override;
        void characters(std::string_view data) override;
    };

    // Project coordinates read from a pom.xml: the project's own groupId, artifactId and
    // version, the parent's groupId and version when the project has none.
    struct GavParser : XmlHandler {
        std::optional<std::string> groupId;
        std::optional<std::string> artifactId;
        std::optional<std::string> version;
        std::vector<std::string> elements; // open elements, innermost last
        std::optional<std::string> text;

        void startElement(std::string_view name) override;
        void endElement(std::string_view name) override;
        void characters(std::string_view data) override;
    };

    // A server entry of settings.xml with its secrets deciphered. Its text form masks the user
    // name as well as the password: both are credentials read from the settings.
    struct Server {
        std::string id;
        std::optional<std::string> username;
        std::optional<std::string> password;

        bool operator==(const Server&) const = default;
        int32_t hashCode() const;
        std::string toString() const;
    };

    using Decipher = std::function<std::optional<std::string>(
        const std::optional<std::string>& value, const std::optional<std::string>& master)>;

    // Reads the first server entry whose id is the wanted one, deciphering its user name (kept
    // as written when that fails) and password (a failure fails the lookup).
    class MvnServerExtractor : public XmlHandler {
    public:
        MvnServerExtractor(std::string id, std::optional<std::string> master, Decipher decipher);
        void startElement(std::string_view name) override;
        void endElement(std::string_view name) override;
        void characters(std::string_view data) override;
        // The entry found, its password deciphered.
        std::optional<Server> result() const;

    private:
        std::string id_;
        std::optional<std::string> master_;
        Decipher decipher_;
        bool found_ = false;
        bool idSeen_ = false;
        std::optional<Server> entry_;
        std::optional<std::string> rawPassword_;
        std::optional<std::string> text_;
    };

    // Reads the master element of settings-security.xml (the last one wins).
    class MvnMasterExtractor : public XmlHandler {
    public:
        void startElement(std::string_view name) override;
        void endElement(std::string_view name) override;
        void characters(std::string_view data) override;
        std::optional<std::string> master() const;

    private:
        std::optional<std::string> text_;
        bool collecting_ = false;
    };

    using Headers = std::map<std::string, std::map<std::string, std::string>>;

    explicit Maven(Registry& registry);

    static const configuration::OptionTable<Maven>& options();
    void init();
    // Removes the temporary files of downloads still running: an interrupted run ends without
    // waiting for them, and a .part file would stay in the repository.
    void close();

    std::string createPassword(const std::string& value, const std::string& master) const;
    std::optional<std::string> decryptPassword(const std::optional<std::string>& value,
                                               const std::optional<std::string>& master) const;
    // The settings.xml to use; an empty one (mode 0600) when none exists yet.
    std::filesystem::path ensureSettingsXml() const;
    // Throws InvalidStateError with the parse failure as cause.
    GavParser extractGav(std::istream& input) const;
    // The master password as stored in settingsSecurityXml(settingsXml) (still ciphered).
    std::optional<std::string> findMasterPassword(const std::filesystem::path& settingsXml) const;
    // The settings-security.xml that goes with a settings file: the one beside it when it
    // exists, else ~/.m2/settings-security.xml, where Maven reads it (beside it only, when the
    // custom settings are forced).
    std::filesystem::path settingsSecurityXml(const std::filesystem::path& settingsXml) const;
    std::optional<Server> findServerPassword(const std::string& id) const;
    std::optional<Server> findServerPassword(const std::filesystem::path& settingsXml,
                                             const std::string& id) const;
    const std::filesystem::path& getM2() const { return m2_; }
    std::string toRelativePath(const std::optional<std::string>& base, const std::string& groupId,
                               const std::string& artifactId, const std::string& fileVersion,
                               const std::optional<std::string>& classifier,
                               const std::string& type, const std::string& folderVersion) const;

    // An existing settings.xml, sought as the two settings options say; throws
    // InvalidArgumentError naming the last place tried.
    std::filesystem::path findSettingsXml() const;
    // A GET builder, without address, carrying the host's configured headers, else the
    // credentials of the settings server "kelpforge.<host>". Those headers belong to the host:
    // the HTTP client drops them when a redirect leaves the request's origin.
    http::HttpRequest::Builder newHttpRequest(const std::string& host) const;
    // The same for one address: the builder has the address, and credentials going out over
    // plain http are reported once per host (the request still goes: private repositories use
    // it).
    http::HttpRequest::Builder newHttpRequestFor(const std::string& uri) const;
    Headers parseHttpHeaders() const;

    // The version to fetch: for "LATEST" and "LATEST-SNAPSHOT" the one the artifact-level
    // metadata names, for "-SNAPSHOT" versions the timestamped build the version-level metadata
    // names, else the version itself. Only an http(s) base is asked; a metadata failure is logged
    // at SEVERE and gives the version unchanged. Throws InvalidArgumentError for an address that
    // is no URL.
    lang::Future<std::string> findVersion(const std::optional<std::string>& base,
                                          const std::string& groupId, const std::string& artifactId,
                                          const std::string& version) const;
    // Never fails once sent: a failure gives the empty Versions (logged at FINEST).
    lang::Future<Versions> findAvailableVersions(const std::string& base,
                                                 const std::string& groupId,
                                                 const std::string& artifactId) const;
    // The versions listed by the release repository.
    lang::Future<std::vector<std::string>>
    findAvailableVersions(const std::string& groupId, const std::string& artifactId) const;
    std::string extractRealVersion(const std::string& version, std::string_view metadata) const;
    std::string extractLastSnapshotVersion(const std::string& version,
                                           std::string_view metadata) const;
    Versions extractVersions(std::string_view metadata) const;
    // The same for a caller that must tell unreadable metadata from none: throws
    // InvalidStateError saying what is wrong (not XML, or no <metadata> document).
    Versions readVersions(std::string_view metadata) const;

    // The local file of a coordinate text (downloaded when missing and downloads are enabled),
    // or the existing folder a text of fewer than three fields names. Resolutions of one text
    // run one after the other: a second one starts when the first one's result has completed,
    // on the thread that completed it, without blocking any thread meanwhile. Errors in the text
    // itself are thrown at once (InvalidArgumentError, caused by a CoordinatesError); failures of
    // the resolution come through the result.
    lang::Future<std::filesystem::path> findOrDownload(const std::string& text);
    // Downloads the artifact into its place in the local repository (its folder created).
    lang::Future<std::filesystem::path>
    doDownload(const std::string& groupId, const std::string& artifactId,
               const std::string& fileVersion, const std::optional<std::string>& classifier,
               const std::string& type, const std::string& address,
               const std::string& folderVersion);
    // One GET of the address into the file, whose folder must exist. The body goes to a
    // temporary file beside it, renamed into place only once complete, answered 200 and matching
    // the published .sha1 (else .md5) checksum: a failure leaves the file as it was.
    lang::Future<std::filesystem::path> doDownload(const std::string& address,
                                                   const std::filesystem::path& file);

    const std::string& releaseRepository() const { return releaseRepository_; }
    const std::optional<std::string>& snapshotRepository() const { return snapshotRepository_; }
    bool canDownload() const { return canDownload_; }
    int32_t connectTimeout() const { return connectTimeout_; }
    // How long a repository exchange may receive nothing before it fails (ms, <= 0: no limit).
    int32_t stallTimeout() const { return stallTimeout_; }
    const Headers& headers() const { return headers_; }
    const XmlParserFactory& factory() const { return factory_; }

private:
    // The fields of a coordinate text: classifier is the "-" + classifier part of the file name.
    struct Coordinates {
        std::string groupId;
        std::string artifactId;
        std::string version;
        std::string type;
        std::optional<std::string> classifier;
    };
    // Where an artifact is found: the version naming its folder and the one naming its file.
    struct Resolved {
        std::string folder;
        std::string file;
    };

    // Nothing for a text of fewer than three fields (a folder path); throws CoordinatesError.
    static std::optional<Coordinates> parseCoordinates(const std::string& text);

    std::filesystem::path m2Home() const;
    lang::Limiter permitFor(const std::string& text);
    lang::Future<std::filesystem::path> doFind(const Coordinates& coordinates,
                                               const std::string& text);
    std::string getDefaultRepository(const std::string& text) const;
    lang::Future<Resolved> resolve(const std::string& base, const Coordinates& coordinates) const;
    // The local path of an artifact path, refused when it would leave the repository root.
    std::filesystem::path localFile(const std::string& relativePath) const;
    // The body of a 200 answer; another status fails with InvalidStateError.
    lang::Future<std::string> fetchText(const std::string& url) const;
    // The body of a 200 answer, nothing for another status.
    lang::Future<std::optional<std::string>> fetchIfPresent(const std::string& url) const;
    lang::Future<lang::Unit> verifyChecksum(const std::string& address,
                                            const std::filesystem::path& file) const;

    // The shared HTTP client, for the repository exchanges.
    Lazy<http::HttpClientProducer> client_;
    std::shared_ptr<logging::TavoroLogger> log_;

    int32_t connectTimeout_ = 30000;
    int32_t stallTimeout_ = 30000;
    std::string m2CacheConfig_ = "auto";
    bool preferCustomSettingsXml_ = true;
    bool forceCustomSettingsXml_ = false;
    std::string releaseRepository_ = "https://repo.maven.apache.org/maven2/";
    std::string snapshotRepositoryConfig_ = "<unset>";
    std::string httpHeaders_ = "<unset>";
    bool canDownload_ = false;

    // Fixed by init().
    std::optional<std::string> snapshotRepository_;
    std::filesystem::path m2_;
    XmlParserFactory factory_;
    Headers headers_;

    mutable std::mutex warnedLock_; // guards warnedHosts_
    mutable std::set<std::string> warnedHosts_;

    std::mutex partsLock_;                  // guards parts_
    std::set<std::filesystem::path> parts_; // temporary files of the downloads running

    std::mutex locksLock_; // guards locks_ (the permits themselves have their own lock)
    std::map<std::string, lang::Limiter> locks_;
};

} // namespace kelpforge::core::service::maven
