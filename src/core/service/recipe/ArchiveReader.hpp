#pragma once

#include "core/descriptor/Manifest.hpp"
#include "core/service/Lazy.hpp"
#include "logging/TavoroLogger.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kelpforge::core::service::recipe {

class ManifestReader;

// Reads a bundle, a folder or a zip archive, wholly into memory: its kelpforge/manifest.json
// through the ManifestReader and the texts of its descriptors under kelpforge/kubernetes/. Zip
// entries are read, never extracted; an entry name the archive holds twice is refused, since
// either copy could be meant. Keeps nothing between calls.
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

    // The manifest reader is taken from the registry at first use.
    explicit ArchiveReader(Registry& registry);

    // `location` is the text the bundle was asked for: a zip bundle's descriptor entries are
    // stamped with it; a folder's get the folder's absolute, normalised path.
    Archive read(const std::string& location, const std::filesystem::path& path) const;

private:
    Archive readFolder(const std::filesystem::path& path) const;
    Archive readZip(const std::string& location, const std::filesystem::path& path) const;
    const ManifestReader& manifestReader() const;

    Lazy<ManifestReader> manifestReaderHandle_;
    std::shared_ptr<logging::TavoroLogger> logger_;
    mutable std::once_flag readerOnce_;
    mutable std::shared_ptr<ManifestReader> reader_; // written once under readerOnce_
};

} // namespace kelpforge::core::service::recipe
