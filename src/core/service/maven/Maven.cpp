#include "core/service/maven/Maven.hpp"

#include "core/configuration/process/ProcessSettings.hpp"
#include "core/configuration/process/Properties.hpp"
#include "core/http/Url.hpp"
#include "core/util/Base64.hpp"
#include "core/util/Checksums.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Hashing.hpp"
#include "core/util/OpenSsl.hpp"
#include "core/util/RandomUuid.hpp"
#include "core/util/Text.hpp"
#include "logging/TavoroLoggers.hpp"
#include "tools/codec/simple/SimpleCodec.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kelpforge::core::service::maven {
namespace {

namespace fs = std::filesystem;
using configuration::ProcessSettings;
using tools::codec::simple::SimpleCodec;
using tools::codec::simple::SimpleCodecConfiguration;
using util::InvalidArgumentError;
using util::InvalidStateError;
using util::text::equalsIgnoreCase;
using util::text::isBlank;
using util::text::trim;

constexpr std::string_view kSettingsSkeleton =
    "<settings>\n  <servers>\n  </servers>\n</settings>\n\n";

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw util::IoError("Can't read " + path.string() + ": " + std::strerror(errno));
    }
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) {
        throw util::IoError("Can't read " + path.string());
    }
    return out.str();
}

std::string userHome() {
    return ProcessSettings::get("user.home").value_or("");
}

// "${user.home}" and "${env.NAME}" in a localRepository text, as Maven interpolates them;
// anything it cannot resolve stays as written.
std::string interpolate(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t open = text.find("${", i);
        size_t close = open == std::string::npos ? open : text.find('}', open + 2);
        if (close == std::string::npos) {
            out.append(text, i);
            break;
        }
        out.append(text, i, open - i);
        std::string name = text.substr(open + 2, close - open - 2);
        std::optional<std::string> value;
        if (name == "user.home") {
            value = userHome();
        } else if (name.starts_with("env.")) {
            if (const char* variable = std::getenv(name.substr(4).c_str())) {
                value = variable;
            }
        }
        out += value ? *value : text.substr(open, close - open + 1);
        i = close + 1;
    }
    return out;
}

// Reads a settings file; its errors are bad configuration, with the failure as cause.
void parseSettingsFile(const XmlParserFactory& factory, const fs::path& path, XmlHandler& handler) {
    std::string text;
    try {
        text = readText(path);
        factory.parse(text, handler);
    } catch (const util::IoError&) {
        throw InvalidArgumentError("Can't read " + path.string(), std::current_exception());
    }
}

constexpr std::string_view kLatest = "LATEST";
constexpr std::string_view kLatestSnapshot = "LATEST-SNAPSHOT";

bool isKeyword(std::string_view version) {
    return version == kLatest || version == kLatestSnapshot;
}

// Why a field may not name a place of the local repository, or nothing when it may. Fields
// become folder and file names: they never climb out of the repository nor start another path.
std::optional<std::string> unusableIn(std::string_view field) {
    if (field.find('/') != std::string_view::npos || field.find('\\') != std::string_view::npos) {
        return "a '/' or '\\'";
    }
    if (field.find("..") != std::string_view::npos || field == ".") {
        return "'..' or '.'";
    }
    for (char c : field) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            return "a control character";
        }
    }
    return std::nullopt;
}

// A new, empty file beside `file` that no other download uses; readable as the umask allows,
// like the file it becomes.
fs::path createTemporaryBeside(const fs::path& file) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::array<unsigned char, 6> bytes{};
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
            throw InvalidStateError("No secure random bytes available for a temporary name");
        }
        fs::path temporary =
            file.parent_path() / ("." + file.filename().string() + "." +
                                  util::checksums::hex(bytes.data(), bytes.size()) + ".part");
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return temporary;
        }
        if (errno != EEXIST) {
            throw InvalidStateError("Can't create a file in " + file.parent_path().string(),
                                    std::make_exception_ptr(util::IoError(std::strerror(errno))));
        }
    }
    throw InvalidStateError("Can't create a file in " + file.parent_path().string());
}

// Forces the bytes to disk before the rename makes them the artifact.
void flushToDisk(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        int failure = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        throw InvalidStateError("Can't write " + file.string(),
                                std::make_exception_ptr(util::IoError(std::strerror(failure))));
    }
    ::close(fd);
}

std::string redacted(const std::string& url) {
    return http::Url::redacted(url);
}

// A text from outside as it may stand in a message: control characters written as \xNN, so it
// cannot start a line of its own.
std::string printable(std::string_view text) {
    std::string out;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            constexpr std::string_view kDigits = "0123456789abcdef";
            out += "\\x";
            out += kDigits[u >> 4];
            out += kDigits[u & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::string> splitFields(const std::string& text) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        size_t colon = text.find(':', start);
        fields.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    while (!fields.empty() && fields.back().empty()) {
        fields.pop_back();
    }
    return fields;
}

} // namespace

// --- records and readers ---

void Maven::GavParser::startElement(std::string_view name) {
    if (name == "groupId" || name == "artifactId" || name == "version") {
        text = std::string();
    }
    elements.emplace_back(name);
}

void Maven::GavParser::characters(std::string_view data) {
    if (text) {
        text->append(data);
    }
}

void Maven::GavParser::endElement(std::string_view name) {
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
        bool inherited = (name == "version" || name == "groupId") && parent == "parent" &&
                         elements.size() == 2 && !*field;
        if (own || inherited) {
            *field = util::text::trimWhitespace(*text);
        }
    }
    text.reset();
}

int32_t Maven::Server::hashCode() const {
    return util::hashing::combine(id, username, password);
}

std::string Maven::Server::toString() const {
    return "Maven.Server(id=" + id + ", username=" + (username ? "***" : "null") +
           ", password=" + (password ? "***" : "null") + ")";
}

Maven::MvnServerExtractor::MvnServerExtractor(std::string id, std::optional<std::string> master,
                                              Decipher decipher)
    : id_(std::move(id)), master_(std::move(master)), decipher_(std::move(decipher)) {}

void Maven::MvnServerExtractor::startElement(std::string_view name) {
    if (found_) {
        return;
    }
    if (util::text::equalsIgnoreCase(name, "server")) {
        entry_ = Server{};
        rawPassword_.reset();
        text_.reset();
    } else if (entry_) {
        text_ = std::string();
    }
}

void Maven::MvnServerExtractor::characters(std::string_view data) {
    if (!found_ && text_) {
        text_->append(data);
    }
}

void Maven::MvnServerExtractor::endElement(std::string_view name) {
    if (found_) {
        return;
    }
    if (util::text::equalsIgnoreCase(name, "server")) {
        // An entry without an id element never matches (a Server's id is never absent).
        if (entry_ && idSeen_ && entry_->id == id_) {
            found_ = true;
        } else {
            entry_.reset();
            rawPassword_.reset();
            idSeen_ = false;
        }
        text_.reset();
        return;
    }
    if (entry_ && text_) {
        if (name == "id") {
            entry_->id = *text_;
            idSeen_ = true;
        } else if (name == "username") {
            try {
                entry_->username = decipher_(*text_, master_);
            } catch (const util::KelpforgeError&) {
                entry_->username = *text_;
            }
        } else if (name == "password") {
            rawPassword_ = *text_;
        }
    }
    text_.reset();
}

std::optional<Maven::Server> Maven::MvnServerExtractor::result() const {
    if (!found_) {
        return std::nullopt;
    }
    Server server = *entry_;
    server.password = decipher_(rawPassword_, master_);
    return server;
}

void Maven::MvnMasterExtractor::startElement(std::string_view name) {
    if (util::text::equalsIgnoreCase(name, "master")) {
        text_ = std::string();
        collecting_ = true;
    }
}

void Maven::MvnMasterExtractor::endElement(std::string_view name) {
    if (util::text::equalsIgnoreCase(name, "master")) {
        collecting_ = false;
    }
}

void Maven::MvnMasterExtractor::characters(std::string_view data) {
    if (collecting_ && text_) {
        text_->append(data);
    }
}

std::optional<std::string> Maven::MvnMasterExtractor::master() const {
    if (!text_) {
        return std::nullopt;
    }
    return util::text::trimWhitespace(*text_);
}

int32_t Maven::Versions::hashCode() const {
    return util::hashing::combine(latest, release, versions);
}

std::string Maven::Versions::toString() const {
    std::string list;
    for (const auto& version : versions) {
        list += (list.empty() ? "" : ", ") + version;
    }
    return "Maven.Versions(latest=" + latest.value_or("null") +
           ", release=" + release.value_or("null") + ", versions=[" + list + "])";
}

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

void Maven::QuickMvnMetadataParser::characters(std::string_view data) {
    if (filling != nullptr) {
        (*filling)->append(data);
    }
}

void Maven::QuickMvnMetadataParser::endElement(std::string_view) {
    filling = nullptr;
}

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

void Maven::VersionsExtractor::endElement(std::string_view name) {
    if (equalsIgnoreCase(name, "versioning")) {
        inVersioning = false;
    } else if (inVersioning && equalsIgnoreCase(name, "versions")) {
        inVersions = false;
    } else if (current) {
        if (equalsIgnoreCase(name, "release")) {
            release = std::move(*current);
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

// --- the service ---

Maven::Maven(Registry& registry)
    : client_(registry), log_(logging::TavoroLoggers::getLogger(kClassName)) {}

const configuration::OptionTable<Maven>& Maven::options() {
    using configuration::option;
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
    headers_ = httpHeaders_ == "<unset>" ? Headers{} : parseHttpHeaders();
}

void Maven::close() {
    std::set<fs::path> running;
    {
        std::lock_guard guard(partsLock_);
        running.swap(parts_);
    }
    for (const auto& part : running) {
        std::error_code ignored;
        fs::remove(part, ignored);
    }
}

fs::path Maven::m2Home() const {
    if (m2CacheConfig_ != "auto") {
        return fs::path(m2CacheConfig_);
    }
    fs::path root = fs::path(userHome()) / ".m2" / "repository";
    try {
        fs::path settings = root / "settings.xml";
        if (!fs::is_regular_file(settings)) {
            return root;
        }
        std::string text = readText(settings);
        constexpr std::string_view kOpen = "<localRepository>";
        size_t start = text.find(kOpen);
        if (start == std::string::npos || start == 0) {
            return root;
        }
        size_t end = text.find("</localRepository>", start + kOpen.size());
        if (end == std::string::npos) {
            return root;
        }
        std::string value = text.substr(start + kOpen.size(), end - start - kOpen.size());
        if (value.empty()) {
            return root;
        }
        return fs::path(interpolate(value));
    } catch (const std::exception&) {
        return root;
    }
}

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
        factory_.parse(text.str(), parser);
    } catch (const util::IoError& e) {
        throw InvalidStateError(std::string("Can't read the project coordinates: ") + e.what(),
                                std::current_exception());
    }
    return parser;
}

fs::path Maven::findSettingsXml() const {
    fs::path local = m2_ / "settings.xml";
    fs::path user = fs::path(userHome()) / ".m2" / "settings.xml";
    std::vector<fs::path> tried;
    if (forceCustomSettingsXml_) {
        tried = {local};
    } else if (preferCustomSettingsXml_) {
        tried = {local, user};
    } else {
        tried = {user, local};
    }
    for (const auto& path : tried) {
        std::error_code error;
        if (fs::exists(path, error)) {
            return path;
        }
    }
    throw InvalidArgumentError("No " + tried.back().string() +
                               " found, ensure your credentials configuration is valid");
}

fs::path Maven::settingsSecurityXml(const fs::path& settingsXml) const {
    fs::path beside = settingsXml.parent_path() / "settings-security.xml";
    std::error_code error;
    if (forceCustomSettingsXml_ || fs::exists(fs::symlink_status(beside, error))) {
        return beside;
    }
    return fs::path(userHome()) / ".m2" / "settings-security.xml";
}

std::optional<std::string> Maven::findMasterPassword(const fs::path& settingsXml) const {
    fs::path file = settingsSecurityXml(settingsXml);
    std::error_code error;
    if (!fs::exists(file, error)) {
        return std::nullopt;
    }
    MvnMasterExtractor extractor;
    parseSettingsFile(factory_, file, extractor);
    return extractor.master();
}

std::optional<Maven::Server> Maven::findServerPassword(const std::string& id) const {
    return findServerPassword(findSettingsXml(), id);
}

std::optional<Maven::Server> Maven::findServerPassword(const fs::path& settingsXml,
                                                       const std::string& id) const {
    auto stored = findMasterPassword(settingsXml);
    std::optional<std::string> master;
    if (stored) {
        master = decryptPassword(stored, std::string(SimpleCodec::kSettingsSecurityPassPhrase));
    }
    MvnServerExtractor extractor(id, master, [this](const auto& value, const auto& key) {
        return decryptPassword(value, key);
    });
    parseSettingsFile(factory_, settingsXml, extractor);
    return extractor.result();
}

std::optional<std::string> Maven::decryptPassword(const std::optional<std::string>& value,
                                                  const std::optional<std::string>& master) const {
    if (!value) {
        return std::nullopt;
    }
    return SimpleCodec(SimpleCodecConfiguration(master)).decrypt(*value);
}

std::string Maven::createPassword(const std::string& value, const std::string& master) const {
    return SimpleCodec(SimpleCodecConfiguration(master))
        .encrypt(value == "auto" ? util::RandomUuid::secure() : value);
}

fs::path Maven::ensureSettingsXml() const {
    try {
        return findSettingsXml();
    } catch (const InvalidArgumentError&) {
        // none yet: created below
    }
    fs::path target = preferCustomSettingsXml_ || forceCustomSettingsXml_
                          ? m2_ / "settings.xml"
                          : fs::path(userHome()) / ".m2" / "settings.xml";
    try {
        if (target.has_parent_path()) {
            fs::create_directories(target.parent_path());
        }
    } catch (const fs::filesystem_error& e) {
        throw InvalidStateError("Can't create " + target.parent_path().string(),
                                std::make_exception_ptr(util::IoError(e.what())));
    }
    // Only its owner may read it: the ciphered secrets it will hold have a public pass phrase.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) {
            return target; // created meanwhile by another run
        }
        throw InvalidStateError("Can't create " + target.string(),
                                std::make_exception_ptr(util::IoError(std::strerror(errno))));
    }
    size_t written = 0;
    while (written < kSettingsSkeleton.size()) {
        ssize_t n =
            ::write(fd, kSettingsSkeleton.data() + written, kSettingsSkeleton.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            int failure = errno;
            ::close(fd);
            ::unlink(target.c_str());
            throw InvalidStateError("Can't write " + target.string(),
                                    std::make_exception_ptr(util::IoError(std::strerror(failure))));
        }
        written += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        int failure = errno;
        ::unlink(target.c_str());
        throw InvalidStateError("Can't write " + target.string(),
                                std::make_exception_ptr(util::IoError(std::strerror(failure))));
    }
    log_->info("Created " + target.string());
    return target;
}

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
        auto& table = out[host];
        if (util::text::isBlank(line)) {
            continue;
        }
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
        return builder;
    }
    try {
        if (auto server = findServerPassword("kelpforge." + host)) {
            if (!server->username) {
                if (server->password) {
                    builder.originBoundHeader("Authorization", *server->password);
                }
            } else {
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
        builder.removeHeader("Authorization");
    }
    return builder;
}

http::HttpRequest::Builder Maven::newHttpRequestFor(const std::string& uri) const {
    auto origin = http::Url::originOf(uri);
    std::string host = origin ? origin->host : std::string();
    auto builder = newHttpRequest(host);
    builder.uri(uri);
    if (origin && origin->scheme == "http" && !builder.originBoundHeaders().empty()) {
        bool first = false;
        {
            std::lock_guard guard(warnedLock_);
            first = warnedHosts_.insert(host).second;
        }
        if (first) {
            log_->warning("Credentials for " + host +
                          " are sent over plain http: they travel unencrypted");
        }
    }
    return builder;
}

// --- repository metadata and versions ---

lang::Future<std::string> Maven::fetchText(const std::string& url) const {
    auto request = newHttpRequestFor(url).build();
    auto client = client_->httpClient();
    lang::Future<http::HttpResponsePtr> sent;
    try {
        sent = client->sendAsync(request, http::BodyHandlers::ofString());
    } catch (...) {
        return lang::Future<std::string>::failed(std::current_exception());
    }
    return sent.then([url](const http::HttpResponsePtr& response) {
        if (response->statusCode() != 200) {
            throw InvalidStateError("Invalid " + redacted(url) +
                                    " response: " + http::Url::redactedIn(response->toString()));
        }
        return response->body().text();
    });
}

lang::Future<std::optional<std::string>> Maven::fetchIfPresent(const std::string& url) const {
    using Result = lang::Future<std::optional<std::string>>;
    auto request = newHttpRequestFor(url).build();
    auto client = client_->httpClient();
    lang::Future<http::HttpResponsePtr> sent;
    try {
        sent = client->sendAsync(request, http::BodyHandlers::ofString());
    } catch (...) {
        return Result::failed(std::current_exception());
    }
    return sent.handle([url](const http::HttpResponsePtr* response, std::exception_ptr error) {
        if (error) {
            throw InvalidStateError("Can't fetch " + redacted(url), util::errors::unwrap(error));
        }
        if ((*response)->statusCode() != 200) {
            return std::optional<std::string>();
        }
        return std::optional<std::string>((*response)->body().text());
    });
}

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

std::string Maven::extractRealVersion(const std::string& version, std::string_view metadata) const {
    QuickMvnMetadataParser parser;
    VersionsExtractor listed;
    try {
        factory_.parse(metadata, parser);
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
    return version.substr(0, version.size() - std::string_view(SNAPSHOT_SUFFIX).size()) + "-" +
           *parser.timestamp + "-" + *parser.buildNumber;
}

Maven::Versions Maven::readVersions(std::string_view metadata) const {
    VersionsExtractor extractor;
    try {
        factory_.parse(metadata, extractor);
    } catch (const std::exception& e) {
        throw InvalidStateError(std::string("it is no XML: ") + e.what(), std::current_exception());
    }
    if (!extractor.root || !util::text::equalsIgnoreCase(*extractor.root, "metadata")) {
        throw InvalidStateError("it is no Maven metadata: its root element is <" +
                                printable(extractor.root.value_or("")) + ">, not <metadata>");
    }
    return Versions{extractor.latest, extractor.release, extractor.versions};
}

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
    return findAvailableVersions(releaseRepository_, groupId, artifactId)
        .then([](const Versions& versions) { return versions.versions; });
}

// --- coordinate resolution and downloads ---

std::optional<Maven::Coordinates> Maven::parseCoordinates(const std::string& text) {
    auto fields = splitFields(text);
    if (fields.size() < 3) {
        return std::nullopt;
    }
    if (text.find('!') != std::string::npos) {
        throw CoordinatesError("Repository prefixes are not supported in coordinates: " +
                               printable(http::Url::redactedIn(text)) +
                               " (set kelpforge.maven.repositories.release or .snapshot)");
    }
    const std::array<const char*, 3> names{"groupId", "artifactId", "version"};
    for (size_t i = 0; i < names.size(); ++i) {
        if (isBlank(fields[i])) {
            throw CoordinatesError(std::string("Invalid ") + names[i] + ": " + printable(text));
        }
    }
    Coordinates out{fields[0], fields[1], fields[2], "jar", std::nullopt};
    if (fields.size() > 3 && !isBlank(fields[3])) {
        out.type = fields[3];
    }
    if (fields.size() > 4 && !isBlank(fields[4])) {
        out.classifier = "-" + fields[4];
    }
    std::vector<std::pair<const char*, std::string>> checked{
        {"groupId", out.groupId},
        {"artifactId", out.artifactId},
        {"version", out.version},
        {"type", out.type},
        {"classifier", out.classifier ? fields[4] : ""}};
    for (const auto& [name, value] : checked) {
        auto reason = unusableIn(value);
        if (!reason && std::string_view(name) == "groupId" &&
            (value.starts_with('.') || value.ends_with('.'))) {
            reason = "a leading or trailing '.'";
        }
        if (reason) {
            throw CoordinatesError(std::string("Invalid ") + name + " '" + printable(value) +
                                   "' in " + printable(text) + ": a coordinate may not hold " +
                                   *reason);
        }
    }
    return out;
}

fs::path Maven::localFile(const std::string& relativePath) const {
    fs::path file = m2_ / relativePath;
    fs::path inside = file.lexically_normal().lexically_relative(m2_.lexically_normal());
    if (inside.empty() || inside == "." || *inside.begin() == "..") {
        throw InvalidArgumentError("The artifact path " + printable(relativePath) +
                                   " leaves the local repository " + m2_.string());
    }
    return file;
}

lang::Limiter Maven::permitFor(const std::string& text) {
    std::lock_guard guard(locksLock_);
    return locks_.try_emplace(text, 1).first->second;
}

lang::Future<fs::path> Maven::findOrDownload(const std::string& text) {
    std::optional<Coordinates> coordinates;
    try {
        coordinates = parseCoordinates(text);
    } catch (const CoordinatesError& e) {
        throw InvalidArgumentError(e.what(), std::current_exception());
    }
    if (!coordinates) {
        std::error_code error;
        if (fs::is_directory(text, error)) {
            return lang::Future<fs::path>::completed(fs::path(text));
        }
        std::string message = "Invalid path: " + printable(text) +
                              (fs::exists(text, error) ? " is not a folder" : " does not exist");
        // A path that is right from another folder: say which one it was taken against.
        if (fs::path(text).is_relative()) {
            fs::path base = fs::current_path(error);
            message += " (relative to the working folder " + printable(base.string()) + ")";
        }
        throw InvalidArgumentError(message, std::make_exception_ptr(CoordinatesError(message)));
    }
    // A text refused whatever the repository holds is refused to the caller at once.
    const auto& c = *coordinates;
    std::error_code error;
    if (!fs::exists(localFile(toRelativePath(std::nullopt, c.groupId, c.artifactId, c.version,
                                             c.classifier, c.type, c.version)),
                    error)) {
        (void)getDefaultRepository(text);
    }
    // One resolution per text at a time: a later one waits without blocking its thread (often an
    // HTTP worker, which the running download may need) and then finds the file in place.
    return permitFor(text).submit([this, c, text] { return doFind(c, text); });
}

std::string Maven::getDefaultRepository(const std::string& text) const {
    if (text.find(SNAPSHOT_SUFFIX) != std::string::npos) {
        if (!snapshotRepository_) {
            throw InvalidArgumentError("No snapshot repository set.");
        }
        return *snapshotRepository_;
    }
    return releaseRepository_;
}

lang::Future<fs::path> Maven::doFind(const Coordinates& c, const std::string& text) {
    fs::path local = localFile(toRelativePath(std::nullopt, c.groupId, c.artifactId, c.version,
                                              c.classifier, c.type, c.version));
    std::error_code error;
    if (fs::exists(local, error)) {
        log_->finest([&] { return "Found " + local.string() + ", skipping download"; });
        return lang::Future<fs::path>::completed(local);
    }
    std::string base = getDefaultRepository(text);
    return resolve(base, c).compose([this, c, base](const Resolved& resolved) {
        std::string address = toRelativePath(base, c.groupId, c.artifactId, resolved.file,
                                             c.classifier, c.type, resolved.folder);
        if (!canDownload_) {
            return lang::Future<fs::path>::failed(InvalidStateError(
                "Download are disabled so can't download '" + redacted(address) + "'"));
        }
        return doDownload(c.groupId, c.artifactId, resolved.file, c.classifier, c.type, address,
                          resolved.folder);
    });
}

lang::Future<Maven::Resolved> Maven::resolve(const std::string& base, const Coordinates& c) const {
    // Versions named by the repository become folder and file names too.
    auto usable = [c, base](const std::string& version) {
        if (isBlank(version) || unusableIn(version)) {
            throw InvalidStateError("The metadata of " + c.groupId + ":" + c.artifactId + " in " +
                                    redacted(base) + " names the unusable version '" +
                                    printable(version) + "'");
        }
        return version;
    };
    if (!isKeyword(c.version)) {
        return findVersion(base, c.groupId, c.artifactId, c.version)
            .then([c, usable](const std::string& file) {
                return Resolved{c.version, usable(file)};
            });
    }
    // A keyword names a version, whose own folder holds the file: a snapshot's file is its
    // latest timestamped build.
    return findVersion(base, c.groupId, c.artifactId, c.version)
        .compose([this, c, base, usable](const std::string& named) {
            std::string folder = usable(named);
            if (folder == c.version || !folder.ends_with(SNAPSHOT_SUFFIX)) {
                return lang::Future<Resolved>::completed(Resolved{folder, folder});
            }
            return findVersion(base, c.groupId, c.artifactId, folder)
                .then([folder, usable](const std::string& file) {
                    return Resolved{folder, usable(file)};
                });
        });
}

lang::Future<fs::path> Maven::doDownload(const std::string& groupId, const std::string& artifactId,
                                         const std::string& fileVersion,
                                         const std::optional<std::string>& classifier,
                                         const std::string& type, const std::string& address,
                                         const std::string& folderVersion) {
    try {
        log_->info([&] { return "Downloading " + redacted(address); });
        if (!http::Url::originOf(address)) {
            throw InvalidArgumentError("Invalid address: " + printable(redacted(address)));
        }
        fs::path file = localFile(toRelativePath(std::nullopt, groupId, artifactId, fileVersion,
                                                 classifier, type, folderVersion));
        try {
            fs::create_directories(file.parent_path());
        } catch (const fs::filesystem_error& e) {
            throw InvalidArgumentError("Can't create " + file.parent_path().string(),
                                       std::make_exception_ptr(util::IoError(e.what())));
        }
        return doDownload(address, file);
    } catch (...) {
        return lang::Future<fs::path>::failed(std::current_exception());
    }
}

lang::Future<fs::path> Maven::doDownload(const std::string& address, const fs::path& file) {
    try {
        auto request = newHttpRequestFor(address).build();
        auto client = client_->httpClient();
        fs::path temporary = createTemporaryBeside(file);
        {
            std::lock_guard guard(partsLock_);
            parts_.insert(temporary);
        }
        auto settled = [this, temporary] {
            std::lock_guard guard(partsLock_);
            parts_.erase(temporary);
        };
        auto discard = [temporary, settled] {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            settled();
        };
        lang::Future<http::HttpResponsePtr> sent;
        try {
            sent = client->sendAsync(request, http::BodyHandlers::ofFile(temporary));
        } catch (...) {
            discard();
            throw;
        }
        return sent
            .compose([this, address, temporary](const http::HttpResponsePtr& response) {
                if (response->statusCode() != 200) {
                    throw InvalidStateError("An error occured downloading " + redacted(address),
                                            std::make_exception_ptr(InvalidStateError(
                                                http::Url::redactedIn(response->toString()))));
                }
                return verifyChecksum(address, temporary);
            })
            .handle(
                [temporary, file, discard, settled](const lang::Unit*, std::exception_ptr error) {
                    try {
                        if (error) {
                            std::rethrow_exception(util::errors::unwrap(error));
                        }
                        flushToDisk(temporary);
                        std::error_code failure;
                        fs::rename(temporary, file, failure);
                        if (failure) {
                            throw InvalidStateError(
                                "Can't write " + file.string(),
                                std::make_exception_ptr(util::IoError(failure.message())));
                        }
                    } catch (...) {
                        discard();
                        throw;
                    }
                    settled();
                    return file;
                });
    } catch (...) {
        return lang::Future<fs::path>::failed(std::current_exception());
    }
}

lang::Future<lang::Unit> Maven::verifyChecksum(const std::string& address,
                                               const fs::path& file) const {
    auto check = [address, file](const std::string& published, const char* name,
                                 const EVP_MD* algorithm) {
        auto comparison = util::checksums::compare(file, algorithm, name, published);
        if (!comparison.matches()) {
            throw InvalidStateError("Checksum mismatch for " + redacted(address) +
                                    ": the repository publishes " + name + " " +
                                    printable(comparison.expected.substr(0, 128)) +
                                    ", the download has " + comparison.actual);
        }
    };
    return fetchIfPresent(address + ".sha1")
        .compose([this, address, check](const std::optional<std::string>& sha1) {
            if (sha1) {
                check(*sha1, "SHA-1", EVP_sha1());
                return lang::Future<lang::Unit>::completed(lang::Unit{});
            }
            return fetchIfPresent(address + ".md5")
                .then([this, address, check](const std::optional<std::string>& md5) {
                    if (md5) {
                        check(*md5, "MD5", EVP_md5());
                    } else {
                        log_->warning([&] {
                            return "No checksum published for " + redacted(address) +
                                   ": the download is kept unchecked";
                        });
                    }
                    return lang::Unit{};
                });
        });
}

} // namespace kelpforge::core::service::maven
