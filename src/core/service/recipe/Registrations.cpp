/*
 * Builds a fresh vector on each call with one row per recipe service, the two readers first and
 * then the requirement and versioning services, for the registration table to take in.
 */
#include "core/service/recipe/Registrations.hpp"

#include "core/service/recipe/ArchiveReader.hpp"
#include "core/service/recipe/ManifestReader.hpp"
#include "core/service/recipe/RequirementService.hpp"
#include "core/service/recipe/VersioningService.hpp"

namespace kelpforge::core::service::recipe {

std::vector<service::Registration> registrations() {
    using namespace service::registration;
    return {
        shared<ManifestReader>(),
        shared<ArchiveReader>(),
        shared<RequirementService>(),
        shared<VersioningService>(),
    };
}

} // namespace kelpforge::core::service::recipe
