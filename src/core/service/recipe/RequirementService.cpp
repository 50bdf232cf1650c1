/*
 * Refuses a manifest whose declared version bounds exclude the running tool. The public entry
 * walks the manifest's requirements, and each one is tested for its minimum, its maximum and then
 * its forbidden list. All three tests go through one segment-by-segment comparison that differs
 * only by mode. The first failed test throws, so later requirements are not looked at.
 */
#include "core/service/recipe/RequirementService.hpp"

#include "core/service/recipe/VersioningService.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"
#include "core/util/Version.hpp"

namespace kelpforge::core::service::recipe {

namespace {

constexpr std::string_view kSnapshot = "-SNAPSHOT";

} // namespace

void RequirementService::checkRequirements(const descriptor::Manifest& manifest) const {
    if (const auto& requirements = manifest.getRequirements()) {
        for (const auto& requirement : *requirements) {
            check(requirement);
        }
    }
}

std::string RequirementService::getKelpforgeVersion() const {
    return std::string(util::kKelpforgeVersion);
}

void RequirementService::check(const descriptor::Manifest::Requirement& requirement) const {
    const auto& min = requirement.getMinKelpforgeVersion();
    // A blank bound counts as no bound, the same as an absent one.
    if (min && !util::text::isBlank(*min) && !compareVersion(*min, Mode::Minimum)) {
        throw util::InvalidArgumentError("Invalid kelpforge version: " + getKelpforgeVersion() +
                                         " expected-min=" + *min);
    }
    const auto& max = requirement.getMaxKelpforgeVersion();
    if (max && !util::text::isBlank(*max) && !compareVersion(*max, Mode::Maximum)) {
        throw util::InvalidArgumentError("Invalid kelpforge version: " + getKelpforgeVersion() +
                                         " expected-max=" + *max);
    }
    if (const auto& forbidden = requirement.getForbiddenVersions()) {
        for (const auto& entry : *forbidden) {
            if (compareVersion(entry, Mode::Match)) {
                // The message lists the whole forbidden list, not just the entry that matched.
                std::string list = "[";
                for (size_t i = 0; i < forbidden->size(); ++i) {
                    list += (i ? ", " : "") + (*forbidden)[i];
                }
                throw util::InvalidArgumentError(
                    "Invalid kelpforge version: " + getKelpforgeVersion() + " forbidden=" + list +
                    "]");
            }
        }
    }
}

bool RequirementService::compareVersion(const std::string& expected, Mode mode) const {
    // Segments: cut at every ".", empty ones at the end dropped, an empty text one empty segment.
    auto bound = util::text::split(sanitize(expected), '.');
    auto tool = util::text::split(sanitize(getKelpforgeVersion()), '.');
    // A bound finer than the tool's version reads the tool's missing segments as 0, so a
    // maximum of 1.0.25.1 and a minimum of 1.0.25.0 both admit 1.0.25. A forbidden entry still
    // matches only a version with as many segments.
    size_t count = mode == Mode::Match ? std::min(bound.size(), tool.size()) : bound.size();
    // The first segment that differs decides, and later ones are not read: for a minimum of 1.2.9
    // and a tool at 1.10.0, 2 < 10 gives true before 9 and 0 are compared.
    for (size_t i = 0; i < count; ++i) {
        const std::string& e = bound[i];
        const std::string t = i < tool.size() ? tool[i] : "0";
        // Equal texts pass before parsing, so a segment that is no number can still match itself.
        if (e == "*" || e == t) {
            continue;
        }
        auto expectedNumber = VersioningService::parseInteger(e);
        auto toolNumber = VersioningService::parseInteger(t);
        // A differing segment that is no number fails a minimum or maximum, but for a forbidden
        // entry it means no match.
        if (!expectedNumber || !toolNumber) {
            return false;
        }
        // Texts may differ while the numbers agree, as with "01" and "1".
        if (*expectedNumber == *toolNumber) {
            continue;
        }
        switch (mode) {
        case Mode::Minimum:
            return *expectedNumber < *toolNumber;
        case Mode::Maximum:
            return *expectedNumber > *toolNumber;
        case Mode::Match:
            return false;
        }
    }
    return mode != Mode::Match || tool.size() >= bound.size();
}

std::string RequirementService::sanitize(const std::string& version) {
    // Applied to both sides, so a tool at 1.0.26-SNAPSHOT meets a minimum of 1.0.26.
    if (version.ends_with(kSnapshot)) {
        return version.substr(0, version.size() - kSnapshot.size());
    }
    return version;
}

} // namespace kelpforge::core::service::recipe
