#pragma once

#include "core/configuration/Option.hpp"
#include "core/descriptor/Manifest.hpp"
#include "core/lang/Future.hpp"
#include "core/service/Lazy.hpp"
#include "core/util/Once.hpp"
#include "logging/TavoroLogger.hpp"

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kelpforge::core::service::maven {
class Maven;
}

namespace kelpforge::core::service::recipe {

class ManifestReader;

// Reads a bundle, a folder or a zip archive, wholly into memory: its kelpforge/manifest.json
// through the ManifestReader and the texts of its descriptors under kelpforge/kubernetes/. Zip
// entries are read, never extracted; an entry name the archive holds twice is refused, since
// either copy could be meant. What one read takes is bounded, per file and for the whole bundle
// (a small archive can expand a thousandfold), and checked as the bytes come. Keeps nothing
// between calls.
class ArchiveReader {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.service.recipe.ArchiveReader";

    // One loaded bundle, not changed after creation.
    class Archive {
    public:
        Archive(std::filesystem::path location, descriptor::Manifest manifest,
                std::map<std::string, std::string> descriptors)
            : location_(std::move(location)), manifest_(std::move(manifest)),
              descriptors_(std::move(descriptors)) {}

        // The folder or zip file that was read.
        const std::filesystem::path& getLocation() const { return location_; }
        const descriptor::Manifest& getManifest() const { return manifest_; }
        // Path inside the bundle (kelpforge/kubernetes/...) to descriptor text.
        const std::map<std::string, std::string>& getDescriptors() const { return descriptors_; }

        friend bool operator==(const Archive& a, const Archive& b) {
            return a.location_ == b.location_ && a.manifest_ == b.manifest_ &&
                   a.descriptors_ == b.descriptors_;
        }
        int32_t hashCode() const;
        std::string toString() const;

    private:
        std::filesystem::path location_;
        descriptor::Manifest manifest_;
        std::map<std::string, std::string> descriptors_;
    };

    class Cache;

    static constexpr const char* kMaxEntrySizeKey = "kelpforge.archive.maxEntrySize";
    static constexpr const char* kMaxTotalSizeKey = "kelpforge.archive.maxTotalSize";

    // The manifest reader and the Maven client are taken from the registry at first use.
    explicit ArchiveReader(Registry& registry);

    static const configuration::OptionTable<ArchiveReader>& options();
    // Refuses limits that are not positive.
    void init();

    // `location` is the text the bundle was asked for: a zip bundle's descriptor entries are
    // stamped with it; a folder's get the folder's absolute, normalised path.
    Archive read(const std::string& location, const std::filesystem::path& path) const;
    // A new, empty cache of one command run, bound to this reader (which must outlive it).
    std::shared_ptr<Cache> newCache() const;

private:
    Archive readFolder(const std::filesystem::path& path) const;
    Archive readZip(const std::string& location, const std::filesystem::path& path) const;
    const ManifestReader& manifestReader() const;

    int64_t maxEntrySize_ = int64_t{64} << 20;
    int64_t maxTotalSize_ = int64_t{512} << 20;

    Lazy<ManifestReader> manifestReaderHandle_;
    Lazy<maven::Maven> maven_;
    Events events_; // OnLoadArchive
    std::shared_ptr<logging::TavoroLogger> logger_;
    mutable util::Once readerOnce_;
    mutable std::shared_ptr<ManifestReader> reader_; // written once under readerOnce_
};

// The bundles one command run loaded, one entry per location text as written ("b" and "./b" are
// two): a local path is read at once on the calling thread, Maven coordinates are resolved
// through the Maven client and read on the thread that completes the resolution. An entry is
// made once and kept, a failed download included; an error raised at once (a bad local bundle, a
// bad coordinate text) leaves no entry, so the next call tries again. Callers of a location
// being created wait for its creator; other locations are not held back.
class ArchiveReader::Cache {
public:
    explicit Cache(const ArchiveReader& reader) : reader_(reader) {}
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // Fires OnLoadArchive when the location is first asked for. Throws InvalidStateError when
    // called again for the location it is creating (an OnLoadArchive observer loading it).
    lang::Future<Archive> loadArchive(const std::string& location);
    // "ArchiveReader.Cache(cache={location=state, ...})", state one of pending, done, failed.
    std::string toString() const;

private:
    // One location's entry: absent while its creator runs, then the shared result.
    struct Slot {
        std::thread::id creator = std::this_thread::get_id();
        bool settled = false;   // the creator returned or threw
        bool abandoned = false; // it threw: the slot was taken out of the map
        lang::Future<Archive> entry;
    };

    lang::Future<Archive> doLoadArchive(const std::string& location) const;

    const ArchiveReader& reader_;
    mutable std::mutex lock_; // guards cache_ and every slot's fields
    std::condition_variable settled_;
    std::map<std::string, std::shared_ptr<Slot>> cache_;
};

} // namespace kelpforge::core::service::recipe
