// Manifest text as bundles bring it: bound to the manifest model, written back and bound again.
// Any bytes end in a model or an InvalidArgumentError; a bound model survives being written and
// bound again (equal, with an equal hash), its text form is built, and the version rules accept
// or refuse its requirements and alveoli with one of the two error kinds.
#include "FuzzSupport.hpp"

#include "core/descriptor/Manifest.hpp"
#include "core/json/Jsonb.hpp"
#include "core/service/recipe/RequirementService.hpp"
#include "core/service/recipe/VersioningService.hpp"

#include <cstddef>
#include <cstdint>

using kelpforge::core::descriptor::Manifest;
using kelpforge::fuzz::check;
using kelpforge::fuzz::refusesCleanly;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const kelpforge::core::json::Jsonb jsonb;
    static const kelpforge::core::service::recipe::RequirementService requirements;
    static const kelpforge::core::service::recipe::VersioningService versioning;
    std::string_view text = kelpforge::fuzz::asText(data, size);
    Manifest manifest;
    if (!refusesCleanly([&] { manifest = jsonb.fromJson<Manifest>(text); })) {
        return 0;
    }
    std::string written = jsonb.toJson(manifest);
    Manifest again = jsonb.fromJson<Manifest>(written);
    check(again == manifest && again.hashCode() == manifest.hashCode(),
          "the manifest changed through write and bind");
    check(jsonb.toJson(again) == written, "writing the bound manifest again gave another text");
    check(manifest.toString().starts_with("Manifest(ignoredLintingRules="), "text form");
    refusesCleanly([&] { requirements.checkRequirements(manifest); });
    if (const auto& alveoli = manifest.getAlveoli()) {
        for (const auto& alveolus : *alveoli) {
            check(alveolus.copy() == alveolus, "a copy differs from its alveolus");
            std::string version;
            if (refusesCleanly([&] { version = versioning.findVersion(alveolus); })) {
                refusesCleanly([&] { versioning.toSemanticVersion(version); });
            }
        }
    }
    return 0;
}
