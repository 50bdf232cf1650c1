/*
 * Looks up the newest published version, compares it with the running one and, if asked, installs
 * it over the program on disk. Control runs from checkUpdate() through onVersions() to update(),
 * and the result is the version text the caller gets. update() finds a checksum before it requests
 * the program, then checks status, completeness and digest, sets the permissions and only then
 * swaps the files. The command's fields supply the coordinates for each request, so they are
 * checked before the first one. A failed check ends the run with an exception before the installed
 * program is touched.
 */
#include "core/command/impl/CheckUpdateCommand.hpp"

#include "core/command/impl/BuildCommand.hpp"
#include "core/command/impl/VersionCommand.hpp"
#include "core/command/impl/VersionsCommand.hpp"
#include "core/configuration/process/ProcessSettings.hpp"
#include "core/http/HttpClient.hpp"
#include "core/http/HttpResponse.hpp"
#include "core/http/Url.hpp"
#include "core/io/TemporaryFile.hpp"
#include "core/service/Registry.hpp"
#include "core/util/Checksums.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"
#include "logging/TavoroLoggers.hpp"

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <system_error>
#include <vector>

namespace kelpforge::core::command::impl {
namespace {

namespace fs = std::filesystem;

// One kind of digest a repository may publish beside the artifact. The extension is appended to
// the artifact's URL; the algorithm is an OpenSSL getter, called only when the download is hashed.
struct Checksum {
    const char* extension;
    const char* name;
    const EVP_MD* (*algorithm)();
};

// Strongest first; MD5 alone is not enough to replace a program.
const std::array<Checksum, 3> kChecksums{{{".sha512", "SHA-512", EVP_sha512},
                                          {".sha256", "SHA-256", EVP_sha256},
                                          {".sha1", "SHA-1", EVP_sha1}}};

// The search goes on behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. The text to look for must not be empty: it would match at every step and the
// loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Turns the exception of checkCoordinate() into a yes or no, so that versions here follow the same
// rule as in a build: "1.0.5" passes, "1..5" and "1/5" do not. Other exceptions pass through.
bool isVersionText(const std::string& text) {
    try {
        BuildCommand::checkCoordinate("version", text);
        return true;
    } catch (const util::InvalidArgumentError&) {
        return false;
    }
}

// What a backup's suffix looks like: a version text that starts with a digit, so that a
// "kelpforge.conf" beside the program is never taken for an old release.
bool isOutdatedVersion(const std::string& suffix) {
    // isdigit() is undefined for a negative char, hence the cast. "1.0.4" passes; "conf" and an
    // empty suffix do not.
    return !suffix.empty() && std::isdigit(static_cast<unsigned char>(suffix[0])) != 0 &&
           isVersionText(suffix);
}

// A checksum only vouches for the bytes that arrived: an empty or cut download is refused on
// its own, whatever the repository publishes.
void checkComplete(const http::HttpResponse& response, const fs::path& file,
                   const std::string& shown) {
    std::error_code error;
    auto size = fs::file_size(file, error);
    // A size that can't be read is treated like an empty file.
    if (error || size == 0) {
        throw util::InvalidStateError("The download of " + shown +
                                      " is empty: the update is refused");
    }
    auto encoding = response.headers().firstValue("Content-Encoding");
    auto announced = response.headers().firstValue("Content-Length");
    // Content-Length counts the bytes sent, which need not be the file's size if the body was
    // encoded, so the two are compared only without an encoding or with "identity". An answer
    // without the header passes. An announced "1000" against a file of 600 bytes is refused.
    if (announced && (!encoding || *encoding == "identity") && *announced != std::to_string(size)) {
        throw util::InvalidStateError("The download of " + shown +
                                      " is truncated: " + std::to_string(size) + " bytes of the " +
                                      util::text::escapeControls(announced->substr(0, 32)) +
                                      " announced; the update is refused");
    }
}

// Carries the result of the checksum search to the final check. The pointer refers to an entry of
// kChecksums, which lives as long as the program, and is null until a checksum has been read.
struct Published {
    const Checksum* checksum = nullptr;
    std::string digest;
};

} // namespace

CheckUpdateCommand::CheckUpdateCommand(service::Registry& registry)
    : maven_(registry), client_(registry), logger_(logging::TavoroLoggers::getLogger(kClassName)) {}

const configuration::OptionTable<CheckUpdateCommand>& CheckUpdateCommand::options() {
    using configuration::option;
    // Built once, on the first call. The default texts repeat the initialisers of the fields, so a
    // changed default belongs in both places.
    static const configuration::OptionTable<CheckUpdateCommand> table{
        kClassName,
        {option(&CheckUpdateCommand::repository_, "repository", "kelpforge.check-update.repository",
                "https://repo.maven.apache.org/maven2/",
                "Repository kelpforge is supposed to be, generally Apache Maven central."),
         option(&CheckUpdateCommand::groupId_, "groupId", "kelpforge.check-update.groupId",
                "io.tavoro", "Kelpforge binary groupId."),
         option(&CheckUpdateCommand::artifactId_, "artifactId", "kelpforge.check-update.artifactId",
                "kelpforge-core", "Kelpforge binary artifactId."),
         option(&CheckUpdateCommand::classifier_, "classifier", "kelpforge.check-update.classifier",
                "Linux-amd64", "Kelpforge binary classifier."),
         option(&CheckUpdateCommand::type_, "type", "kelpforge.check-update.type", "bin",
                "Kelpforge binary type (extension) in maven coordinates."),
         option(&CheckUpdateCommand::installLocation_, "installLocation",
                "kelpforge.check-update.installLocation",
                "{{user.home}}/.tavoro/kelpforge/bin/kelpforge",
                "Where to install kelpforge if `update` is `true`."),
         option(&CheckUpdateCommand::update_, "update", "kelpforge.check-update.update", "false",
                "If a new version is available, should it update `installLocation`.")}};
    return table;
}

fs::path CheckUpdateCommand::resolveInstallLocation(const std::string& location,
                                                    const std::string& home) {
    // With the home "/home/me", "{{user.home}}/bin/kelpforge" becomes "/home/me/bin/kelpforge"; a
    // location without a placeholder is used as it stands.
    return replaceAll(replaceAll(location, "${user.home}", home), "{{user.home}}", home);
}

lang::Future<lang::Unit> CheckUpdateCommand::execute() {
    return checkUpdate().then([](const std::string&) {});
}

lang::Future<std::string> CheckUpdateCommand::checkUpdate() {
    std::string current = VersionCommand().currentVersion().get();
    BuildCommand::checkCoordinate("groupId", groupId_);
    BuildCommand::checkCoordinate("artifactId", artifactId_);
    // An empty classifier means that the artifact has none. It has to skip the check, which
    // demands at least one character.
    if (!classifier_.empty()) {
        BuildCommand::checkCoordinate("classifier", classifier_);
    }
    BuildCommand::checkCoordinate("type", type_);
    auto maven = maven_.get();
    auto client = client_.get();
    std::string where = http::Url::redacted(repository_);
    return VersionsCommand::fetchVersions(maven, *client, repository_, groupId_, artifactId_)
        .compose([self = std::make_shared<CheckUpdateCommand>(*this), current,
                  where](const service::maven::Maven::Versions& found) {
            // A copy of the command: the launcher may drop its own once the run is interrupted.
            return self->onVersions(current, where, found);
        });
}

lang::Future<std::string>
CheckUpdateCommand::onVersions(const std::string& current, const std::string& where,
                               const service::maven::Maven::Versions& found) {
    auto maven = maven_.get();
    // The order of preference is latest, release, then the last entry of the list. The list counts
    // only if both fields are missing: a release of 1.2.0 wins even when the list ends with 1.3.0.
    std::optional<std::string> newest = found.latest ? found.latest : found.release;
    if (!newest && !found.versions.empty()) {
        newest = found.versions.back();
    }
    if (!newest) {
        throw util::InvalidStateError("No version of " + groupId_ + ":" + artifactId_ +
                                      " found in " + where);
    }
    // This text comes from the repository and goes into URLs and log lines, so it is checked
    // before its first use. The message shows at most 128 characters of it, escaped.
    if (!isVersionText(*newest)) {
        throw util::InvalidStateError(
            "Refusing the version text '" + util::text::escapeControls(newest->substr(0, 128)) +
            "' read from " + where + ": only letters, digits, '_', '.' and '-'");
    }
    if (*newest == current) {
        logger_->info("You are already using last release: " + current);
        return lang::Future<std::string>::completed(current);
    }
    logger_->info("A new version is available: " + *newest);
    if (!update_) {
        logger_->info(
            "You can download it with this link: " +
            http::Url::redacted(maven->toRelativePath(repository_, groupId_, artifactId_, *newest,
                                                      "-Linux-amd64", "bin", *newest)));
        return lang::Future<std::string>::completed(*newest);
    }
    // A version that merely differs must not replace the program: running 1.1.0 with 1.0.9 as the
    // repository's latest would be a downgrade. The caller still gets the repository's version
    // text.
    if (VersionsCommand::compareVersions(*newest, current) <= 0) {
        logger_->warning(*newest + " is not newer than " + current + ", not installed");
        return lang::Future<std::string>::completed(*newest);
    }
    return update(current, *newest);
}

lang::Future<std::string> CheckUpdateCommand::update(const std::string& current,
                                                     const std::string& newest) {
    std::string home = configuration::ProcessSettings::get("user.home").value_or(".");
    fs::path target = resolveInstallLocation(installLocation_, home);
    // A location such as "/opt/bin/" names a folder, and there would be no program name to rename
    // to or to derive the backup's name from.
    if (target.filename().empty()) {
        throw util::InvalidArgumentError("No file name in installLocation " + target.string());
    }
    try {
        // A bare file name has an empty parent path, which create_directories() can't work with;
        // "." stands for the current folder.
        fs::create_directories(target.parent_path().empty() ? fs::path(".") : target.parent_path());
    } catch (const fs::filesystem_error& e) {
        throw util::InvalidArgumentError(e.what(), std::current_exception());
    }
    auto maven = maven_.get();
    auto client = client_->httpClient();
    std::string url =
        maven->toRelativePath(repository_, groupId_, artifactId_, newest,
                              classifier_.empty() ? "" : "-" + classifier_, type_, newest);
    // Messages use this redacted form, requests the full url.
    std::string shown = http::Url::redacted(url);
    if (auto origin = http::Url::originOf(url); origin && origin->scheme == "http") {
        logger_->warning("The new version of " + target.string() + " comes from " + shown +
                         " over plain http: anyone on the way may change it and its checksum");
    }
    logger_->info("Downloading new version...");

    // The strongest checksum published, looked for one after the other.
    auto published = std::make_shared<Published>();
    // The search calls itself from a callback, so it needs an object that outlives this method. It
    // holds only a weak pointer to itself, since a shared one would form a cycle that is never
    // freed.
    auto findChecksumPtr = std::make_shared<std::function<lang::Future<lang::Unit>(size_t)>>();
    *findChecksumPtr = [maven, client, url, shown, published,
                        weak = std::weak_ptr(findChecksumPtr)](size_t index) {
        if (index == kChecksums.size()) {
            throw util::InvalidStateError("No SHA-1 or stronger checksum published for " + shown +
                                          ": the update is refused");
        }
        // A reference into the constant table, so the callback can still use it after this
        // function has returned.
        const Checksum& checksum = kChecksums[index];
        auto request = maven->newHttpRequestFor(url + checksum.extension).build();
        return client->sendAsync(request, http::BodyHandlers::ofString())
            .compose(
                [published, &checksum, index, shown, weak](const http::HttpResponsePtr& response) {
                    int status = response->statusCode();
                    // Only 404 moves on to the next weaker kind. With .sha512 missing and .sha256
                    // present, SHA-256 is used and .sha1 is not requested.
                    if (status == 404) {
                        auto next = weak.lock();
                        return (*next)(index + 1);
                    }
                    // Any other status stops the update: a server error on the strongest checksum
                    // must not lead to a weaker one.
                    if (status != 200) {
                        throw util::InvalidStateError("Can't read the checksum of " + shown +
                                                      ": status " + std::to_string(status));
                    }
                    published->checksum = &checksum;
                    published->digest = util::checksums::published(response->body().toString());
                    return lang::Future<lang::Unit>::completed(lang::Unit{});
                });
    };

    auto download = std::make_shared<io::TemporaryFile>(target);
    // The program is requested only after a checksum was found. Capturing findChecksumPtr in the
    // next step keeps the search alive while it waits for answers; otherwise weak.lock() could
    // return null.
    return (*findChecksumPtr)(0)
        .compose([findChecksumPtr, client, maven, url, download](const lang::Unit&) {
            auto request = maven->newHttpRequestFor(url).build();
            return client->sendAsync(request, http::BodyHandlers::ofFile(download->path()));
        })
        .then([logger = logger_, published, download, target, current, newest, url,
               shown](const http::HttpResponsePtr& response) {
            if (response->statusCode() != 200) {
                throw util::InvalidStateError("An error occured downloading " + shown);
            }
            checkComplete(*response, download->path(), shown);
            // Hashed with the algorithm whose checksum was found, as digests of different kinds
            // can't be compared.
            std::string actual = util::checksums::ofFile(
                download->path(), published->checksum->algorithm(), published->checksum->name);
            if (actual != published->digest) {
                throw util::InvalidStateError(
                    "Checksum mismatch for " + shown + ": the repository publishes " +
                    published->checksum->name + " " +
                    util::text::escapeControls(published->digest.substr(0, 128)) +
                    ", the download has " + actual);
            }
            std::error_code error;
            // An existing program hands its mode on to the new one, plus execution by the owner:
            // 0640 becomes 0740. A first install gets 0755. The mode is set before the swap, so
            // the new program is executable as soon as it is in place.
            auto permissions =
                fs::exists(target, error) ? fs::status(target).permissions() : fs::perms(0755);
            fs::permissions(download->path(), permissions | fs::perms::owner_exec, error);
            if (error) {
                throw util::InvalidStateError(
                    "Can't make " + download->path().string() + " executable",
                    std::make_exception_ptr(util::IoError(error.message())));
            }
            fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
            std::string name = target.filename().string();
            // The checked download replaces the program in one rename; the program it replaces is
            // kept as the backup first, and put back if the replacement fails.
            std::optional<fs::path> backup;
            try {
                // symlink_status() looks at the link itself, so a link, even a dangling one, is
                // moved aside as a link. For "kelpforge" at version 1.0.4 the backup is
                // "kelpforge.1.0.4".
                if (fs::exists(fs::symlink_status(target))) {
                    backup = folder / (name + "." + current);
                    logger->info("Saving current version at '" + backup->string() + "'");
                    fs::rename(target, *backup);
                }
                download->commit();
            } catch (const std::exception& e) {
                // If the first rename failed, the target is still there and nothing is moved back.
                // An error while restoring is ignored so that the caller sees the original cause.
                if (backup && !fs::exists(fs::symlink_status(target, error))) {
                    fs::rename(*backup, target, error);
                }
                throw util::InvalidStateError(e.what(), std::current_exception());
            }
            // Older backups go only after the swap succeeded and only if this run made a backup of
            // its own.
            if (backup) {
                try {
                    for (const auto& entry : fs::directory_iterator(folder)) {
                        std::string entryName = entry.path().filename().string();
                        // The prefix test has to precede substr(), which throws when the name is
                        // too short. Beside a new "kelpforge.1.0.4", the file "kelpforge.1.0.3" is
                        // deleted, while "kelpforge.conf", folders and links stay.
                        if (entry.path() == *backup || entry.path() == target ||
                            entryName.rfind(name + ".", 0) != 0 ||
                            !isOutdatedVersion(entryName.substr(name.size() + 1)) ||
                            !fs::is_regular_file(entry.symlink_status())) {
                            continue;
                        }
                        logger->info("Deleting outdated version: '" + entry.path().string() + "'");
                        fs::remove(entry.path());
                    }
                } catch (const fs::filesystem_error& e) {
                    // The new program is already in place here; a failed cleanup is still reported
                    // as a failure.
                    throw util::InvalidStateError(e.what(), std::current_exception());
                }
            }
            return newest;
        });
}

} // namespace kelpforge::core::command::impl
