/*
 * Turns a text into a path: the folder it names, or the artifact its colon-separated coordinates
 * describe, downloaded into the local repository m2_ when missing. findOrDownload checks the text
 * on the caller's thread, then queues doFind behind a limiter kept per text. doFind looks on disk,
 * lets resolve replace keywords and snapshots by concrete versions, and hands the address to
 * doDownload. The bytes land in a temporary file that becomes the artifact only after a 200
 * status, verifyChecksum and a flush. Refused texts throw directly, while a failed download
 * arrives through the future. The limiters and the set of unfinished temporaries each have their
 * own mutex.
 */
#include "core/service/maven/Maven.hpp"

#include "core/http/Url.hpp"
#include "core/service/maven/MavenTexts.hpp"
#include "core/util/Checksums.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"
#include "logging/TavoroLoggers.hpp"

#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kelpforge::core::service::maven {
namespace {

namespace fs = std::filesystem;
using texts::isKeyword;
using texts::printable;
using texts::redacted;
using util::InvalidArgumentError;
using util::InvalidStateError;
using util::text::isBlank;

// Why a field may not name a place of the local repository, or nothing when it may. Fields
// become folder and file names: they never climb out of the repository nor start another path.
std::optional<std::string> unusableIn(std::string_view field) {
    // A separator inside a field would add a path level of its own. The backslash counts too,
    // since some platforms split paths on it.
    if (field.find('/') != std::string_view::npos || field.find('\\') != std::string_view::npos) {
        return "a '/' or '\\'";
    }
    // Two dots are refused at any position, so 1..2 fails as well. A single dot matters only as
    // the whole field, because 1.0 is an ordinary version.
    if (field.find("..") != std::string_view::npos || field == ".") {
        return "'..' or '.'";
    }
    for (char c : field) {
        // Without the cast, a platform with signed char would see the UTF-8 byte 0xC3 as -61,
        // below 0x20, and refuse accented letters as control characters.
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
    // The name is the target's with a leading dot, random hex digits and .part, in the target's
    // own folder so that the later rename stays within one file system. A name already taken costs
    // one attempt; any other failure to open ends the loop at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::array<unsigned char, 6> bytes{};
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
            throw InvalidStateError("No secure random bytes available for a temporary name");
        }
        fs::path temporary =
            file.parent_path() / ("." + file.filename().string() + "." +
                                  util::checksums::hex(bytes.data(), bytes.size()) + ".part");
        // O_EXCL makes creation fail with EEXIST instead of opening a file another download owns.
        // The descriptor is closed straight away because the download writes by path; the empty
        // file keeps the name reserved meanwhile.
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
        // The close below may overwrite errno, so the cause is saved first.
        int failure = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        throw InvalidStateError("Can't write " + file.string(),
                                std::make_exception_ptr(util::IoError(std::strerror(failure))));
    }
    ::close(fd);
}

// Splits at each colon and drops empty fields at the end only. So g:a:v:: gives three fields,
// while g:a:v::sources gives five with an empty fourth, which keeps the classifier in its place.
// An empty text gives no fields at all.
std::vector<std::string> splitFields(const std::string& text) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        size_t colon = text.find(':', start);
        // For the last field colon is npos, and substr cuts the huge length down to what is left.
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

// --- coordinate resolution and downloads ---

std::optional<Maven::Coordinates> Maven::parseCoordinates(const std::string& text) {
    // Fewer than three fields is no error: the empty result tells findOrDownload to treat the text
    // as a folder path. With three or more the text counts as coordinates, and whatever is wrong
    // with it throws CoordinatesError.
    auto fields = splitFields(text);
    if (fields.size() < 3) {
        return std::nullopt;
    }
    // This runs before the field checks, so that a repository prefix gets its own message. The
    // colon in a URL scheme would otherwise shift the fields and blame the wrong one.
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
    // The type stays jar when its field is absent or blank. The classifier is stored with its
    // leading dash, ready to follow the version in a file name: g:a:1.0::sources gives type jar
    // and classifier -sources.
    Coordinates out{fields[0], fields[1], fields[2], "jar", std::nullopt};
    if (fields.size() > 3 && !isBlank(fields[3])) {
        out.type = fields[3];
    }
    if (fields.size() > 4 && !isBlank(fields[4])) {
        out.classifier = "-" + fields[4];
    }
    // The classifier is checked as it was written, without the added dash, so that the message
    // quotes the caller's own text.
    std::vector<std::pair<const char*, std::string>> checked{
        {"groupId", out.groupId},
        {"artifactId", out.artifactId},
        {"version", out.version},
        {"type", out.type},
        {"classifier", out.classifier ? fields[4] : ""}};
    for (const auto& [name, value] : checked) {
        auto reason = unusableIn(value);
        // Dots in a groupId become slashes, so .org would begin with a slash and org. would end
        // with an empty path level.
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

// Joins a relative path to m2_ and refuses a result outside it. The comparison is on the path text
// alone and needs no existing file. With m2_ as /m2, the path ../x normalises to /x, which seen
// from /m2 begins with '..' and is refused; '.' would be the repository folder itself.
fs::path Maven::localFile(const std::string& relativePath) const {
    fs::path file = m2_ / relativePath;
    fs::path inside = file.lexically_normal().lexically_relative(m2_.lexically_normal());
    if (inside.empty() || inside == "." || *inside.begin() == "..") {
        throw InvalidArgumentError("The artifact path " + printable(relativePath) +
                                   " leaves the local repository " + m2_.string());
    }
    return file;
}

// try_emplace creates a limiter with one permit for a new text and otherwise finds the existing
// one, so equal texts queue behind each other. Texts that differ but mean the same file, such as
// g:a:1.0 and g:a:1.0:jar, get separate limiters; their downloads stay apart through their own
// temporary names.
lang::Limiter Maven::permitFor(const std::string& text) {
    std::lock_guard guard(locksLock_);
    return locks_.try_emplace(text, 1).first->second;
}

lang::Future<fs::path> Maven::findOrDownload(const std::string& text) {
    std::optional<Coordinates> coordinates;
    try {
        // Callers see InvalidArgumentError for every refused text, with the parsing error kept as
        // its cause.
        coordinates = parseCoordinates(text);
    } catch (const CoordinatesError& e) {
        throw InvalidArgumentError(e.what(), std::current_exception());
    }
    if (!coordinates) {
        std::error_code error;
        // A folder is returned as given and need not lie inside the local repository. A plain file
        // is refused, with a message that says so.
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
    // getDefaultRepository is called only for its exception: a snapshot with no snapshot
    // repository set fails here instead of inside the future. A file already on disk needs no
    // repository and skips the check.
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
    // The suffix is searched for in the whole text because a type or classifier may follow the
    // version, as in g:a:1.0-SNAPSHOT:jar.
    if (text.find(SNAPSHOT_SUFFIX) != std::string::npos) {
        if (!snapshotRepository_) {
            throw InvalidArgumentError("No snapshot repository set.");
        }
        return *snapshotRepository_;
    }
    return releaseRepository_;
}

// Runs while holding the text's permit, so the disk is checked again: an earlier holder may have
// just stored the file. The check uses the version as written. A keyword or snapshot whose
// resolved name differs is therefore looked up in the repository again on each call.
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
        // Files found on disk have already been returned, so this switch stops only real
        // downloads.
        if (!canDownload_) {
            return lang::Future<fs::path>::failed(InvalidStateError(
                "Download are disabled so can't download '" + redacted(address) + "'"));
        }
        return doDownload(c.groupId, c.artifactId, resolved.file, c.classifier, c.type, address,
                          resolved.folder);
    });
}

// Finds the folder version and the file version, which differ for snapshots: 1.0-SNAPSHOT stays
// the folder while the file carries the timestamp and build number. A plain version passes through
// findVersion unchanged and serves as both.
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
            // An unchanged keyword means the lookup fell back, and asking again would only fetch
            // the same metadata. A version without the snapshot suffix is already final. Just a
            // concrete snapshot needs the second lookup, for its latest build.
            if (folder == c.version || !folder.ends_with(SNAPSHOT_SUFFIX)) {
                return lang::Future<Resolved>::completed(Resolved{folder, folder});
            }
            return findVersion(base, c.groupId, c.artifactId, folder)
                .then([folder, usable](const std::string& file) {
                    return Resolved{folder, usable(file)};
                });
        });
}

// Prepares the target and starts the transfer. Everything thrown on the way is turned into a
// failed future, so callers have one place to handle errors.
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
        // The path is built from the resolved versions, which came from the repository, so it
        // passes through localFile again before any folder is created.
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
        // The request and client come first, so that a failure in either leaves no temporary file
        // behind.
        auto request = newHttpRequestFor(address).build();
        auto client = client_->httpClient();
        fs::path temporary = createTemporaryBeside(file);
        {
            // parts_ holds a temporary from here until it is renamed or removed. Both lambdas
            // below take the path by value because they run after this method has returned.
            std::lock_guard guard(partsLock_);
            parts_.insert(temporary);
        }
        auto settled = [this, temporary] {
            std::lock_guard guard(partsLock_);
            parts_.erase(temporary);
        };
        // The file goes before its entry in parts_, so a temporary that may still be on disk stays
        // listed. A failed removal is ignored to let the original error reach the caller.
        auto discard = [temporary, settled] {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            settled();
        };
        lang::Future<http::HttpResponsePtr> sent;
        try {
            // If sendAsync throws there is no future to run the handler below, so the cleanup has
            // to happen here.
            sent = client->sendAsync(request, http::BodyHandlers::ofFile(temporary));
        } catch (...) {
            discard();
            throw;
        }
        return sent
            .compose([this, address, temporary](const http::HttpResponsePtr& response) {
                // The body handler may have written an error page into the temporary; throwing
                // sends it to the discard step below.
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
                        // The rename replaces an existing target in one step, so readers find the
                        // old file or the complete new one, never a partial one.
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

// Compares the temporary with the checksum file published beside the artifact. SHA-1 is asked for
// first and MD5 only when there is none; a SHA-1 mismatch fails at once and does not fall back to
// MD5.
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
