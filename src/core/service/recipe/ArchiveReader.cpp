/*
 * Reads a recipe bundle, a folder or a zip archive, into its manifest and its descriptor texts. A
 * Cache makes one future per location: it reads an existing path at once and hands any other
 * location to Maven, reading the downloaded file when it arrives. Both kinds of bundle supply the
 * manifest reader with callbacks for the manifest and for the files it refers to, and then collect
 * the descriptors. A single Budget per read passes through all of these steps, so the size limits
 * hold for the bundle as a whole.
 */
#include "core/service/recipe/ArchiveReader.hpp"

#include "core/event/OnLoadArchive.hpp"
#include "core/lang/placeholder/SubstitutorProducer.hpp"
#include "core/service/maven/Maven.hpp"
#include "core/service/recipe/BundleText.hpp"
#include "core/service/recipe/ManifestReader.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Hashing.hpp"
#include "core/util/Utf8.hpp"
#include "logging/TavoroLoggers.hpp"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

namespace kelpforge::core::service::recipe {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifestEntry = "kelpforge/manifest.json";
constexpr std::string_view kDescriptorFolder = "kelpforge/kubernetes/";

std::exception_ptr ioFailure(const std::string& message) {
    return std::make_exception_ptr(util::IoError(message));
}

// What one bundle read may still take, in bytes: each file against the limit of one file, and
// all of them together against the bundle's.
class Budget {
public:
    // The casts rely on init() having refused limits that are not positive.
    Budget(std::string bundle, int64_t entry, int64_t total)
        : bundle_(std::move(bundle)), entry_(static_cast<uint64_t>(entry)),
          total_(static_cast<uint64_t>(total)) {}

    // Throws InvalidStateError when the file `name` reaching `size` bytes passes a limit.
    void check(const std::string& name, uint64_t size) const {
        if (size > entry_) {
            fail(name, "expands past the limit of " + std::to_string(entry_) +
                           " bytes for one file (" + ArchiveReader::kMaxEntrySizeKey + ")");
        }
        // Subtracting cannot wrap around, because each take() follows a check() of at least that
        // size and used_ thus stays within total_. Adding size to used_ instead could overflow on
        // a huge declared size. With a total of 100 and 70 used, a file of 30 passes and one of 31
        // fails.
        if (size > total_ - used_) {
            fail(name, "takes the bundle past the limit of " + std::to_string(total_) +
                           " bytes for a whole bundle (" + ArchiveReader::kMaxTotalSizeKey + ")");
        }
    }
    // Counts bytes really read, so call it only after check() has accepted them.
    void take(uint64_t size) { used_ += size; }

private:
    [[noreturn]] void fail(const std::string& name, const std::string& what) const {
        throw util::InvalidStateError("'" + name + "' of the bundle " + bundle_ + " " + what);
    }

    std::string bundle_;
    uint64_t entry_;
    uint64_t total_;
    uint64_t used_ = 0;
};

// Reads a regular file (a link is followed); anything else, a FIFO included, is refused rather
// than read, so a bundle can never make the reader wait. `what` names it in a read failure.
template <class Error>
std::string readBytes(const fs::path& file, const std::string& what, Budget& budget) {
    std::error_code ec;
    auto status = fs::status(file, ec);
    std::string message;
    if (ec) {
        message = "Can't open '" + file.string() + "': " + ec.message();
    } else if (!fs::is_regular_file(status)) {
        message = "Can't open '" + file.string() + "': not a regular file";
    } else {
        // Local files keep their size while they are read: it is checked before.
        uintmax_t size = fs::file_size(file, ec);
        // When the size cannot be found, 0 lets the read go ahead, and the check on the bytes
        // actually read decides.
        budget.check(file.string(), ec ? 0 : size);
        if (auto bytes = BundleText::readFile(file, what)) {
            budget.check(file.string(), bytes->size());
            budget.take(bytes->size());
            return std::move(*bytes);
        }
        message = "Can't open '" + file.string() + "': " + std::strerror(errno);
    }
    // The caller's choice of Error tells a broken bundle from a wrong reference in its manifest. A
    // passed limit is an InvalidStateError in either case, since the budget throws it.
    throw Error(message, ioFailure(message));
}

std::string readFileText(const fs::path& file, Budget& budget) {
    return BundleText::decode(
        readBytes<util::InvalidStateError>(file, "'" + file.string() + "'", budget));
}

// The extensions are matched in lower case only. The folder walk applies this filter; zip entries
// are chosen by their folder alone.
bool isDescriptorFile(const std::string& name) {
    return name.ends_with(".yaml") || name.ends_with(".yml") || name.ends_with(".json");
}

std::string zipMessage(zip_error_t* error) {
    return zip_error_strerror(error);
}

struct ZipCloser {
    // Discarding closes the archive without trying to write anything back, which suits one that is
    // only read.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// A read-only zip archive with its entry names decoded once; a name stored twice is refused
// wherever the reader asks for it.
class ZipBundle {
public:
    explicit ZipBundle(const fs::path& path) : path_(path) {
        int code = 0;
        archive_.reset(zip_open(path.c_str(), ZIP_RDONLY, &code));
        if (!archive_) {
            zip_error_t error;
            // zip_open leaves just a code when it fails, so an error object is built from it to
            // get the text, and released once the message has been copied.
            zip_error_init_with_code(&error, code);
            std::string message =
                "Can't open '" + path.string() + "' as a zip archive: " + zipMessage(&error);
            zip_error_fini(&error);
            throw util::InvalidStateError(message, ioFailure(message));
        }
        zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
        for (zip_int64_t i = 0; i < count; ++i) {
            const char* raw =
                zip_get_name(archive_.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
            if (raw == nullptr) {
                continue;
            }
            // Names are indexed in their cleaned form, so two entries whose raw bytes differ but
            // clean up to the same name count as duplicates.
            std::string name = util::Utf8::sanitized(raw);
            // The emplace keeps the first index of a name. A repetition is only noted here and
            // refused by find(), so a duplicate that nobody asks for does not make the bundle
            // unreadable.
            auto [it, added] = index_.emplace(name, static_cast<zip_uint64_t>(i));
            if (added) {
                names_.push_back(name);
            } else {
                duplicated_.insert(name);
            }
        }
    }

    const std::vector<std::string>& names() const { return names_; }

    // The entry's index, or absent; InvalidStateError when the name is stored twice.
    std::optional<zip_uint64_t> find(const std::string& name) const {
        auto it = index_.find(name);
        if (it == index_.end()) {
            return std::nullopt;
        }
        if (duplicated_.contains(name)) {
            throw util::InvalidStateError("Duplicate entry '" + name + "' in " + path_.string());
        }
        return it->second;
    }

    // One entry's bytes, read in full into memory within the budget. The size the archive
    // declares is refused at once when it is too large, and is all the entry may expand to: the
    // text is made that size once, so a refused entry never held more than the limit.
    std::string readAll(const std::string& name, zip_uint64_t index, Budget& budget) const {
        zip_stat_t stat;
        zip_stat_init(&stat);
        // The declared size must be known, as both the budget check and the buffer depend on it.
        if (zip_stat_index(archive_.get(), index, 0, &stat) != 0 ||
            (stat.valid & ZIP_STAT_SIZE) == 0) {
            fail(name, zip_get_error(archive_.get()));
        }
        // Comes before the buffer is allocated, so a huge declared size costs no memory.
        budget.check(name, stat.size);
        std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive_.get(), index, 0));
        if (!file) {
            fail(name, zip_get_error(archive_.get()));
        }
        std::string bytes(static_cast<size_t>(stat.size), '\0');
        size_t used = 0;
        while (true) {
            // One byte beyond the declared size is asked for, to see an entry that lies.
            char beyond = 0;
            // For an entry declared as 10 bytes, reads fill the buffer until used is 10, and then
            // one more byte is requested into beyond. Getting 0 bytes ends the loop; getting 1
            // means the entry is longer than declared. An entry declared empty goes straight to
            // that last step.
            char* into = used < bytes.size() ? bytes.data() + used : &beyond;
            size_t room = used < bytes.size() ? bytes.size() - used : 1;
            zip_int64_t n = zip_fread(file.get(), into, room);
            if (n < 0) {
                fail(name, zip_file_get_error(file.get()));
            }
            if (n == 0) {
                break;
            }
            if (into == &beyond) {
                throw util::InvalidStateError("'" + name + "' of the bundle " + path_.string() +
                                              " expands past the " + std::to_string(stat.size) +
                                              " bytes its archive declares");
            }
            used += static_cast<size_t>(n);
        }
        // An entry that ends early is cut to what was read, and only those bytes are charged to
        // the budget.
        bytes.resize(used);
        budget.take(used);
        return bytes;
    }

private:
    [[noreturn]] void fail(const std::string& name, zip_error_t* error) const {
        std::string message =
            "Can't read the entry '" + name + "' of " + path_.string() + ": " + zipMessage(error);
        throw util::InvalidStateError(message, ioFailure(message));
    }

    fs::path path_;
    ZipHandle archive_;
    std::unordered_map<std::string, zip_uint64_t> index_; // first index of each name
    std::set<std::string> duplicated_;
    std::vector<std::string> names_; // in archive order, each once
};

// The folder's absolute, normalised path, without a trailing separator.
std::string absoluteFolder(const fs::path& path) {
    std::string text = fs::absolute(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

} // namespace

int32_t ArchiveReader::Archive::hashCode() const {
    return util::hashing::combine(location_.string(), manifest_.hashCode(),
                                  util::hashing::of(descriptors_));
}

// Holds the full text of every descriptor, so the result can be as large as the bundle's
// descriptors together.
std::string ArchiveReader::Archive::toString() const {
    std::string descriptors = "{";
    bool first = true;
    for (const auto& [key, text] : descriptors_) {
        descriptors += (first ? "" : ", ") + key + "=" + text;
        first = false;
    }
    return "ArchiveReader.Archive(location=" + location_.string() +
           ", manifest=" + manifest_.toString() + ", descriptors=" + descriptors + "})";
}

ArchiveReader::ArchiveReader(Registry& registry)
    : manifestReaderHandle_(registry), maven_(registry), events_(registry),
      logger_(logging::TavoroLoggers::getLogger(kClassName)) {}

const configuration::OptionTable<ArchiveReader>& ArchiveReader::options() {
    using configuration::option;
    // Built on the first call and shared afterwards; the language makes that initialisation safe
    // between threads. The defaults are 64 MiB for one file and 512 MiB for a bundle, so eight
    // files of the largest size fill a bundle.
    static const configuration::OptionTable<ArchiveReader> table{
        kClassName,
        {option(&ArchiveReader::maxEntrySize_, "maxEntrySize", kMaxEntrySizeKey, "67108864",
                "The most bytes one file of a bundle (the manifest, a referenced manifest or a "
                "descriptor) may hold once read, expanded from a zip archive; a larger one fails "
                "the read."),
         option(&ArchiveReader::maxTotalSize_, "maxTotalSize", kMaxTotalSizeKey, "536870912",
                "The most bytes the files read from one bundle may hold together once expanded; "
                "a bundle that needs more fails the read.")}};
    return table;
}

// Must run before the first read, since Budget converts the limits to unsigned: a limit of -1
// would become 18446744073709551615 and in effect switch the check off. Zero is refused too, as it
// would reject any file that is not empty.
void ArchiveReader::init() {
    for (auto [value, key] :
         {std::pair{maxEntrySize_, kMaxEntrySizeKey}, std::pair{maxTotalSize_, kMaxTotalSizeKey}}) {
        if (value <= 0) {
            throw util::InvalidArgumentError("Invalid value '" + std::to_string(value) +
                                             "' for key '" + key +
                                             "': use a positive number of bytes");
        }
    }
}

std::shared_ptr<ArchiveReader::Cache> ArchiveReader::newCache() const {
    return std::make_shared<Cache>(*this);
}

lang::Future<ArchiveReader::Archive>
ArchiveReader::Cache::loadArchive(const std::string& location) {
    // A local bundle a downloaded one names is read under the downloaded bundle's rules: that
    // reading is not the one the user's own recipe gets for the same location.
    const auto& origin = lang::placeholder::PlaceholderOrigin::downloadedBundle();
    // The zero character separates the two parts, so a location and its origin cannot run together
    // into the key of another pair. toString() cuts the key there again.
    const std::string key = origin ? location + '\0' + *origin : location;
    while (true) {
        std::shared_ptr<Slot> slot;
        {
            // The lock covers the choice of role: the first caller for a key installs a slot and
            // becomes its creator, and later callers find the slot and wait on it.
            std::unique_lock guard(lock_);
            auto& held = cache_[key];
            if (held) {
                // The waiter keeps its own reference to the slot, because a failing creator erases
                // the map entry while the lock is released during the wait.
                slot = held;
                // The creating thread would wait for itself forever here, for instance when
                // loading a bundle leads back to the same bundle, so this is an error at once.
                if (!slot->settled && slot->creator == std::this_thread::get_id()) {
                    throw util::InvalidStateError("'" + location +
                                                  "' is loaded again while it is being loaded");
                }
                // Settled means that the future exists, not that it is done: a waiter may receive
                // one whose download is still running.
                settled_.wait(guard, [&] { return slot->settled; });
                if (slot->abandoned) {
                    continue; // its creator failed at once: this caller tries in turn
                }
                return slot->entry;
            }
            held = slot = std::make_shared<Slot>();
        }
        // Created outside the lock: other locations go on meanwhile.
        lang::Future<Archive> entry;
        try {
            entry = doLoadArchive(location);
        } catch (...) {
            {
                std::lock_guard guard(lock_);
                // A failure thrown directly, such as that of reading a local bundle, is not
                // remembered, so a later call tries again. A future that fails later stays in the
                // cache, and its callers all see the same failure.
                cache_.erase(key);
                // Both flags are set under the lock together with the erase, so a woken waiter
                // sees the slot abandoned and finds the key free when it loops.
                slot->settled = true;
                slot->abandoned = true;
            }
            settled_.notify_all();
            throw;
        }
        {
            std::lock_guard guard(lock_);
            slot->entry = entry;
            slot->settled = true;
        }
        settled_.notify_all();
        return entry;
    }
}

lang::Future<ArchiveReader::Archive>
ArchiveReader::Cache::doLoadArchive(const std::string& location) const {
    // Fired before it is known whether the location is local, and once for each attempt, so a
    // retry after a failure fires it again.
    reader_.events_.fire(event::OnLoadArchive{location, std::nullopt});
    std::error_code ec;
    // An error while looking counts as not existing, and the location then goes to Maven.
    if (fs::exists(location, ec)) {
        // Read on the calling thread, so its errors are thrown from here and not stored in the
        // future.
        return lang::Future<Archive>::completed(reader_.read(location, location));
    }
    // The continuation holds a plain pointer and may run after this call has returned, so the
    // reader must still exist when the download completes.
    const ArchiveReader* reader = &reader_;
    return reader_.maven_->findOrDownload(location).then([reader, location](const fs::path& path) {
        // Its manifest's placeholders are the downloaded bundle's, as its descriptors' are.
        lang::placeholder::PlaceholderOrigin::DownloadedBundle origin(location);
        return reader->read(location, path);
    });
}

std::string ArchiveReader::Cache::toString() const {
    std::string entries;
    std::lock_guard guard(lock_);
    // Slots are read under the lock, because their creators change them under it. A slot without a
    // future yet and one with an unfinished future both show as pending.
    for (const auto& [location, slot] : cache_) {
        std::string state = !slot->settled           ? "pending"
                            : !slot->entry.isDone()  ? "pending"
                            : slot->entry.isFailed() ? "failed"
                                                     : "done";
        entries +=
            (entries.empty() ? "" : ", ") + location.substr(0, location.find('\0')) + "=" + state;
    }
    return "ArchiveReader.Cache(cache={" + entries + "})";
}

const ManifestReader& ArchiveReader::manifestReader() const {
    // Fetched on first use and only once, even when several threads start reading together; later
    // calls return the same object.
    readerOnce_.run([this] { reader_ = manifestReaderHandle_.get(); });
    return *reader_;
}

ArchiveReader::Archive ArchiveReader::read(const std::string& location,
                                           const fs::path& path) const {
    logger_->finest([&] { return "Reading " + path.string(); });
    std::error_code ec;
    // Anything that is not a directory is opened as a zip archive, so a path that cannot be
    // examined fails there with the message of the zip library.
    if (fs::is_directory(path, ec)) {
        return readFolder(path);
    }
    return readZip(location, path);
}

ArchiveReader::Archive ArchiveReader::readFolder(const fs::path& path) const {
    fs::path manifestFile = path / kManifestEntry;
    std::error_code ec;
    if (!fs::exists(manifestFile, ec)) {
        throw util::InvalidArgumentError("No '" + manifestFile.string() + "' found");
    }
    fs::path kelpforge = path / "kelpforge";
    Budget budget(path.string(), maxEntrySize_, maxTotalSize_);
    // The folder's absolute path identifies the bundle to the manifest reader, so the same folder
    // is named alike however it was written. The callbacks hold references to locals and must not
    // be kept beyond this call.
    auto manifest = manifestReader().readManifest(
        absoluteFolder(path),
        [&] { return readBytes<util::InvalidStateError>(manifestFile, "manifest.json", budget); },
        [&](const std::string& reference) {
            fs::path asGiven(reference);
            std::error_code missing;
            // A reference that exists as written is used directly, relative to the working
            // directory if it is not absolute. Otherwise it is looked up under the bundle:
            // "job.yaml" becomes kelpforge/job.yaml. An empty reference ends up naming the
            // kelpforge folder and is refused as not a regular file.
            bool exists = !reference.empty() && fs::exists(asGiven, missing);
            return readBytes<util::InvalidArgumentError>(exists ? asGiven : kelpforge / reference,
                                                         "manifest.json", budget);
        });

    // Only kelpforge/kubernetes/ can hold descriptors, so the walk starts there; links are not
    // followed into folders, and the two folders on the way must be real ones, as a walk from
    // the bundle root would see them.
    std::map<std::string, std::string> descriptors;
    fs::path root = path / kDescriptorFolder;
    if (fs::is_directory(fs::symlink_status(kelpforge, ec)) &&
        fs::is_directory(fs::symlink_status(root, ec))) {
        fs::recursive_directory_iterator it(root, ec);
        const fs::recursive_directory_iterator end;
        // The increment reports errors through ec instead of throwing. The loop ends on one, and
        // the check after it turns it into a failure, so a partial walk is never taken for a
        // complete set.
        for (; !ec && it != end; it.increment(ec)) {
            // Separate from ec, so that an entry whose status cannot be read does not end the
            // walk.
            std::error_code statusError;
            // The link itself is examined here, so a link to a file is read like the file. A link
            // to a folder gets through only if its name has a descriptor extension, and
            // readFileText() then refuses it.
            if (fs::is_directory(it->symlink_status(statusError)) ||
                !isDescriptorFile(it->path().filename().string())) {
                continue;
            }
            // The key is the path from the bundle root, for example
            // "kelpforge/kubernetes/sub/a.yaml", the form that zip entry names have, so both kinds
            // of bundle give the same keys.
            std::string key =
                std::string(kDescriptorFolder) + it->path().lexically_relative(root).string();
            std::replace(key.begin(), key.end(), '\\', '/');
            descriptors.emplace(std::move(key), readFileText(it->path(), budget));
        }
        if (ec) {
            std::string message = "Can't walk '" + root.string() + "': " + ec.message();
            throw util::InvalidStateError(message, ioFailure(message));
        }
    }
    // The map sorts by key, so the order of the descriptors does not depend on the order in which
    // the walk met them.
    return Archive(path, std::move(manifest), std::move(descriptors));
}

ArchiveReader::Archive ArchiveReader::readZip(const std::string& location,
                                              const fs::path& path) const {
    ZipBundle bundle(path);
    // Looked up before anything is read, so an archive without a manifest, or with two of them, is
    // refused at once.
    auto manifestIndex = bundle.find(std::string(kManifestEntry));
    if (!manifestIndex) {
        throw util::InvalidStateError("No manifest.json in " + path.string());
    }
    Budget budget(path.string(), maxEntrySize_, maxTotalSize_);
    auto manifest = manifestReader().readManifest(
        location,
        [&] { return bundle.readAll(std::string(kManifestEntry), *manifestIndex, budget); },
        [&](const std::string& reference) {
            // A relative reference belongs to the kelpforge folder: "job.yaml" is looked up as
            // "kelpforge/job.yaml". The name must match an entry exactly, as no "." or ".." parts
            // are resolved.
            std::string name = reference.starts_with("/") ? reference : "kelpforge/" + reference;
            auto index = bundle.find(name);
            if (!index) {
                throw util::InvalidStateError("No '" + name + "' in " + path.string());
            }
            return bundle.readAll(name, *index, budget);
        });

    std::map<std::string, std::string> descriptors;
    for (const auto& name : bundle.names()) {
        // Names ending in "/" are the archive's entries for folders and have no text.
        if (name.starts_with(kDescriptorFolder) && !name.ends_with("/")) {
            descriptors.emplace(
                name, BundleText::decode(bundle.readAll(name, *bundle.find(name), budget)));
        }
    }
    return Archive(path, std::move(manifest), std::move(descriptors));
}

} // namespace kelpforge::core::service::recipe
