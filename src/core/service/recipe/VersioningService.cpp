/*
 * Finds the version text of an alveolus and turns version texts into values that can be ordered.
 * Parsing splits the text at the dots and reads up to three segments as 32-bit integers; the
 * original text travels along in the result to settle ties and carry extra segments. The integer
 * parser is also what the requirement checks use for their segments.
 */
#include "core/service/recipe/VersioningService.hpp"

#include "core/util/Errors.hpp"
#include "core/util/Hashing.hpp"
#include "core/util/Text.hpp"

#include <limits>

namespace kelpforge::core::service::recipe {

namespace {

int sign(int32_t a, int32_t b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

} // namespace

int VersioningService::SemanticVersion::compareTo(const SemanticVersion& other) const {
    if (major_ != other.major_) {
        return sign(major_, other.major_);
    }
    if (minor_ != other.minor_) {
        return sign(minor_, other.minor_);
    }
    // The patch counts only when both sides have one, since a missing patch is stored as 0 and
    // would look like a real zero.
    if (hasPatch_ && other.hasPatch_ && patch_ != other.patch_) {
        return sign(patch_, other.patch_);
    }
    // So 1.2 sorts before 1.2.0, although both hold patch 0.
    if (hasPatch_ != other.hasPatch_) {
        return hasPatch_ ? 1 : -1;
    }
    int byText = raw_.compare(other.raw_);
    return byText < 0 ? -1 : (byText > 0 ? 1 : 0);
}

int32_t VersioningService::SemanticVersion::hashCode() const {
    // Covers the same fields as operator==, so equal versions hash alike.
    return util::hashing::combine(raw_, major_, minor_, patch_, hasPatch_);
}

std::string VersioningService::SemanticVersion::toString() const {
    return "VersioningService.SemanticVersion(raw=" + raw_ + ", major=" + std::to_string(major_) +
           ", minor=" + std::to_string(minor_) + ", patch=" + std::to_string(patch_) +
           ", hasPatch=" + (hasPatch_ ? "true" : "false") + ")";
}

std::optional<int32_t> VersioningService::parseInteger(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    // Empty text, or a sign with nothing after it.
    if (i == text.size()) {
        return std::nullopt;
    }
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
        // Checked after each digit, so the 64-bit value can't overflow however long the text is.
        // The extra 1 lets 2147483648 through, which is valid only with a minus sign; the check
        // after the sign is applied refuses it otherwise.
        if (value > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) {
            return std::nullopt;
        }
    }
    value = negative ? -value : value;
    if (value > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

std::string VersioningService::findVersion(const descriptor::Manifest::Alveolus& alveolus) const {
    const auto& version = alveolus.getVersion();
    if (version && !util::text::isBlank(*version)) {
        return *version;
    }
    if (const auto& name = alveolus.getName()) {
        auto pieces = util::text::split(*name, ':');
        // Pieces after the third are ignored: "g:a:1.2:x" gives "1.2".
        if (pieces.size() >= 3) {
            return pieces[2];
        }
    }
    throw util::InvalidArgumentError(
        "Can't extract the version from " + alveolus.toString() +
        ". Ensure to set the version \"version\":\"1.2.3\" or use the naming convention "
        "<group>:<artifact>:<version>");
}

VersioningService::SemanticVersion
VersioningService::toSemanticVersion(const std::string& version) const {
    auto segments = util::text::split(version, '.');
    if (segments.size() < 2) {
        invalid(version);
    }
    auto major = parseInteger(segments[0]);
    auto minor = parseInteger(segments[1]);
    // Starts at 0 rather than absent, so "1.2" passes the check below and becomes 1, 2, 0 without
    // a patch.
    std::optional<int32_t> patch = 0;
    if (segments.size() >= 3) {
        patch = parseInteger(segments[2]);
    }
    // No suffix is stripped here, so "1.2.3-SNAPSHOT" fails on its third segment. The call below
    // does not return, so the values are read only when all three are present.
    if (!major || !minor || !patch) {
        invalid(version);
    }
    return SemanticVersion(version, *major, *minor, *patch, segments.size() >= 3);
}

void VersioningService::invalid(const std::string& version) {
    throw util::InvalidArgumentError(
        version + " is not a semver friendly version, ensure to use "
                  "<major:integer>.<minor:integer>[.<path:integer[..*]] pattern.");
}

} // namespace kelpforge::core::service::recipe
