/*
 * Finds a server's credentials in Maven's settings.xml, decrypts them, and creates that file when
 * there is none. A lookup picks the settings file, then the settings-security.xml that goes with
 * it, decrypts the master password found there, and finally streams the settings through an
 * extractor that deciphers values with that master. The extractors keep the state of one parse, so
 * each lookup builds new ones. The flags for a custom settings.xml steer lookup and creation
 * alike, so a created file is one that the next lookup finds.
 */
#include "core/service/maven/Maven.hpp"

#include "core/configuration/process/ProcessSettings.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Hashing.hpp"
#include "core/util/RandomUuid.hpp"
#include "core/util/Text.hpp"
#include "logging/TavoroLoggers.hpp"
#include "tools/codec/simple/SimpleCodec.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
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

constexpr std::string_view kSettingsSkeleton =
    "<settings>\n  <servers>\n  </servers>\n</settings>\n\n";

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw util::IoError("Can't read " + path.string() + ": " + std::strerror(errno));
    }
    std::ostringstream out;
    // An empty file inserts nothing here and gives an empty string, not an error.
    out << in.rdbuf();
    if (in.bad()) {
        throw util::IoError("Can't read " + path.string());
    }
    return out.str();
}

// Without the property this is empty, and a path built on it, such as ".m2/settings.xml", is then
// relative to the working directory.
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
        // Covers both no further "${" and one that is never closed: the rest is copied as it
        // stands and the loop ends.
        if (close == std::string::npos) {
            out.append(text, i);
            break;
        }
        out.append(text, i, open - i);
        // For "${user.home}/repo", open is 0 and close is 11, so the name is the 9 characters from
        // index 2 and the scan goes on at index 12, the slash. A substituted value is not scanned
        // again.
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
    // An unreadable file and a malformed document both arrive as IoError, so one catch covers
    // them. Other errors, such as those a handler throws, pass through unchanged.
    try {
        text = readText(path);
        factory.parse(text, handler);
    } catch (const util::IoError&) {
        throw InvalidArgumentError("Can't read " + path.string(), std::current_exception());
    }
}

} // namespace

// --- settings and credentials ---

int32_t Maven::Server::hashCode() const {
    return util::hashing::combine(id, username, password);
}

// Shows only whether the username and password are present, so a Server can be logged without
// giving them away.
std::string Maven::Server::toString() const {
    return "Maven.Server(id=" + id + ", username=" + (username ? "***" : "null") +
           ", password=" + (password ? "***" : "null") + ")";
}

// The callback runs at two moments: during the parse for usernames, and from result() for the
// password of the matching entry. Whatever it captures must live until then.
Maven::MvnServerExtractor::MvnServerExtractor(std::string id, std::optional<std::string> master,
                                              Decipher decipher)
    : id_(std::move(id)), master_(std::move(master)), decipher_(std::move(decipher)) {}

// A server element opens a fresh entry, and any element inside it starts a new text. Once the
// wanted server is found, all later events are ignored, so the first match wins.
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

// The parser may deliver one text in several pieces, so they are appended. Whitespace between
// child elements is dropped, because text_ is absent there.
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
            // Everything gathered for this entry is cleared, idSeen_ included, so that the next
            // server cannot match on an id it does not have itself.
            entry_.reset();
            rawPassword_.reset();
            idSeen_ = false;
        }
        text_.reset();
        return;
    }
    if (entry_ && text_) {
        // The child names are compared exactly, while "server" is accepted in any case. The id is
        // compared later without trimming, so whitespace inside its element counts.
        if (name == "id") {
            entry_->id = *text_;
            idSeen_ = true;
        } else if (name == "username") {
            // A username may be stored in plain text: when it cannot be deciphered, it is used as
            // written.
            try {
                entry_->username = decipher_(*text_, master_);
            } catch (const util::KelpforgeError&) {
                entry_->username = *text_;
            }
        } else if (name == "password") {
            // Kept as stored until result(), so a password that cannot be deciphered in some other
            // entry does not spoil the lookup.
            rawPassword_ = *text_;
        }
    }
    text_.reset();
}

// Meant to be called after the parse. Unlike the username, the password has no plain-text
// fallback: a failure to decipher it goes to the caller. A server without a password element gets
// an absent one.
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
        // Starts afresh at each master element, so with several of them the last one counts.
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

// Absent means there was no master element, whereas an empty element gives an empty string. The
// trim removes the line breaks and indentation that may surround the value in the file.
std::optional<std::string> Maven::MvnMasterExtractor::master() const {
    if (!text_) {
        return std::nullopt;
    }
    return util::text::trimWhitespace(*text_);
}

// A configured value other than "auto" is taken as the path without further checks. Otherwise the
// default repository folder is used, unless a settings file names another; any failure on the way
// also ends at the default.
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
        // Takes what stands between the tags: the opening tag has 17 characters, so with start at
        // 14 and end at 36 the value is the 5 characters from index 31.
        std::string value = text.substr(start + kOpen.size(), end - start - kOpen.size());
        if (value.empty()) {
            return root;
        }
        return fs::path(interpolate(value));
    } catch (const std::exception&) {
        return root;
    }
}

// Returns the first candidate that exists, in the order the flags give. When forced, the user's
// own file is not even considered.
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
        // With an error code, a path that cannot be examined counts as missing and the next one is
        // tried instead of the lookup failing.
        std::error_code error;
        if (fs::exists(path, error)) {
            return path;
        }
    }
    throw InvalidArgumentError("No " + tried.back().string() +
                               " found, ensure your credentials configuration is valid");
}

// The security file normally sits beside the settings file, with the user's .m2 folder as
// fallback. The link itself is examined, not its target, so even a dangling link beside the
// settings keeps the fallback from being used.
fs::path Maven::settingsSecurityXml(const fs::path& settingsXml) const {
    fs::path beside = settingsXml.parent_path() / "settings-security.xml";
    std::error_code error;
    if (forceCustomSettingsXml_ || fs::exists(fs::symlink_status(beside, error))) {
        return beside;
    }
    return fs::path(userHome()) / ".m2" / "settings-security.xml";
}

// Returns the master password still encrypted, or absent when there is no security file or no
// master element in it. A file that exists but cannot be read or parsed is an error.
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
    // The stored master is itself encrypted under the codec's fixed pass phrase, so it must be
    // decrypted before any server entry can be. Without one, the entries are deciphered with an
    // absent master.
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

// The value "auto" asks for a random UUID as the password; the result is encrypted in both cases.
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
    // The same place that findSettingsXml() tries first under these flags.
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
    // A write may take only part of the text or be interrupted by a signal, so the loop continues
    // from the bytes already written.
    size_t written = 0;
    while (written < kSettingsSkeleton.size()) {
        ssize_t n =
            ::write(fd, kSettingsSkeleton.data() + written, kSettingsSkeleton.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Saved at once, because close and unlink may overwrite errno. The partial file is
            // removed, or the next run would find it and take it for valid settings.
            int failure = errno;
            ::close(fd);
            ::unlink(target.c_str());
            throw InvalidStateError("Can't write " + target.string(),
                                    std::make_exception_ptr(util::IoError(std::strerror(failure))));
        }
        written += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only on close, so this counts as a write failure
    // too.
    if (::close(fd) != 0) {
        int failure = errno;
        ::unlink(target.c_str());
        throw InvalidStateError("Can't write " + target.string(),
                                std::make_exception_ptr(util::IoError(std::strerror(failure))));
    }
    log_->info("Created " + target.string());
    return target;
}

} // namespace kelpforge::core::service::maven
