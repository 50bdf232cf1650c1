#include "core/service/maven/Maven.hpp"

#include "core/configuration/ProcessSettings.hpp"
#include "core/configuration/Properties.hpp"
#include "core/http/Url.hpp"
#include "core/lang/Base64.hpp"
#include "core/lang/Errors.hpp"
#include "core/lang/Hashing.hpp"
#include "core/lang/Text.hpp"
#include "logging/TavoroLoggers.hpp"
#include "tools/codec/simple/SimpleCodec.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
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
using lang::InvalidArgumentError;
using lang::InvalidStateError;
using tools::codec::simple::SimpleCodec;
using tools::codec::simple::SimpleCodecConfiguration;

constexpr std::string_view kSettingsSkeleton =
    "<settings>\n  <servers>\n  </servers>\n</settings>\n\n";

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw lang::IoError("Can't read " + path.string() + ": " + std::strerror(errno));
    }
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) {
        throw lang::IoError("Can't read " + path.string());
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

std::string randomUuid() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw InvalidStateError("No secure random bytes available for a UUID");
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    constexpr std::string_view kDigits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out += '-';
        }
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    return out;
}

// Reads a settings file; its errors are bad configuration, with the failure as cause.
void parseSettingsFile(const XmlParserFactory& factory, const fs::path& path, XmlHandler& handler) {
    std::string text;
    try {
        text = readText(path);
        factory.parse(text, handler);
    } catch (const lang::IoError&) {
        throw InvalidArgumentError("Can't read " + path.string(), std::current_exception());
    }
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
            *field = lang::text::trimWhitespace(*text);
        }
    }
    text.reset();
}

int32_t Maven::Server::hashCode() const {
    return lang::hashing::combine(id, username, password);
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
    if (lang::text::equalsIgnoreCase(name, "server")) {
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
    if (lang::text::equalsIgnoreCase(name, "server")) {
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
            } catch (const lang::KelpforgeError&) {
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
    if (lang::text::equalsIgnoreCase(name, "master")) {
        text_ = std::string();
        collecting_ = true;
    }
}

void Maven::MvnMasterExtractor::endElement(std::string_view name) {
    if (lang::text::equalsIgnoreCase(name, "master")) {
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
    return lang::text::trimWhitespace(*text_);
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
    if (classifier && !lang::text::isBlank(*classifier)) {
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
            throw lang::IoError("Can't read the project file");
        }
        factory_.parse(text.str(), parser);
    } catch (const lang::IoError& e) {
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

std::optional<std::string> Maven::findMasterPassword(const fs::path& settingsXml) const {
    fs::path file = settingsXml.parent_path() / "settings-security.xml";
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
        .encrypt(value == "auto" ? randomUuid() : value);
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
                                std::make_exception_ptr(lang::IoError(e.what())));
    }
    // Only its owner may read it: the ciphered secrets it will hold have a public pass phrase.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) {
            return target; // created meanwhile by another run
        }
        throw InvalidStateError("Can't create " + target.string(),
                                std::make_exception_ptr(lang::IoError(std::strerror(errno))));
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
                                    std::make_exception_ptr(lang::IoError(std::strerror(failure))));
        }
        written += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        int failure = errno;
        ::unlink(target.c_str());
        throw InvalidStateError("Can't write " + target.string(),
                                std::make_exception_ptr(lang::IoError(std::strerror(failure))));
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
        if (lang::text::isBlank(line)) {
            continue;
        }
        size_t space = line.find(' ');
        if (space == std::string::npos) {
            table[lang::text::trimWhitespace(line)] = "";
        } else {
            table[lang::text::trimWhitespace(line.substr(0, space))] =
                lang::text::trimWhitespace(line.substr(space + 1));
        }
    }
    return out;
}

http::HttpRequest::Builder Maven::newHttpRequest(const std::string& host) const {
    auto builder = http::HttpRequest::newBuilder();
    builder.GET();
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
                                              lang::Base64::encode(*server->username + ":" +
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

} // namespace kelpforge::core::service::maven
