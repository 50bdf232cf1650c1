// Zip bundles as Maven repositories and users hand them over: the bytes of one archive read by
// the bundle reader (manifest, references, descriptors), entries in memory only. Any bytes end
// in an archive or one of the two error kinds; only file entries under kelpforge/kubernetes/
// become descriptors, and reading the same bytes again gives an equal archive.
#include "FuzzSupport.hpp"

#include "core/Registrations.hpp"
#include "core/configuration/process/ProcessSettings.hpp"
#include "core/service/Registry.hpp"
#include "core/service/recipe/ArchiveReader.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

using kelpforge::core::configuration::ProcessSettings;
using kelpforge::core::service::Registry;
using kelpforge::core::service::recipe::ArchiveReader;
using kelpforge::fuzz::check;
using kelpforge::fuzz::refusesCleanly;

namespace {

Registry* registry = nullptr;
std::filesystem::path archivePath;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ProcessSettings::set(".level", "OFF");
    ProcessSettings::set("user.home", "/nonexistent");
    registry = new Registry(kelpforge::core::registrations());
    registry->start();
    archivePath = std::filesystem::temp_directory_path() /
                  ("kelpforge-fuzz-bundle-" + std::to_string(::getpid()) + ".zip");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream out(archivePath, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto reader = registry->get<ArchiveReader>();
    std::optional<ArchiveReader::Archive> archive;
    if (refusesCleanly([&] { archive.emplace(reader->read("g:a:1", archivePath)); })) {
        for (const auto& [key, text] : archive->getDescriptors()) {
            check(key.starts_with("kelpforge/kubernetes/") && !key.ends_with("/"),
                  "a descriptor outside kelpforge/kubernetes/ or a folder entry: " + key);
        }
        check(reader->read("g:a:1", archivePath) == *archive, "a second read differs");
    }
    std::filesystem::remove(archivePath);
    return 0;
}
