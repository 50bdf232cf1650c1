#pragma once

#include "core/descriptor/Manifest.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::core::service::recipe {

// The version of an alveolus and the parsing and ordering of version texts. Stateless.
class VersioningService {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.service.recipe.VersioningService";

    // A parsed major.minor[.patch] version; segments after the third stay in `raw` only.
    class SemanticVersion {
    public:
        SemanticVersion(std::string raw, int32_t major, int32_t minor, int32_t patch, bool hasPatch)
            : raw_(std::move(raw)), major_(major), minor_(minor), patch_(patch),
              hasPatch_(hasPatch) {}

        const std::string& getRaw() const { return raw_; }
        int32_t getMajor() const { return major_; }
        int32_t getMinor() const { return minor_; }
        int32_t getPatch() const { return patch_; }
        bool isHasPatch() const { return hasPatch_; }

        // By major, minor, then patch when both have one; a version with a patch after one
        // without; then the raw texts. Zero only for equal raw texts.
        int compareTo(const SemanticVersion& other) const;
        bool operator<(const SemanticVersion& other) const { return compareTo(other) < 0; }

        friend bool operator==(const SemanticVersion& a, const SemanticVersion& b) {
            return a.raw_ == b.raw_ && a.major_ == b.major_ && a.minor_ == b.minor_ &&
                   a.patch_ == b.patch_ && a.hasPatch_ == b.hasPatch_;
        }
        int32_t hashCode() const;
        std::string toString() const;

    private:
        std::string raw_;
        int32_t major_;
        int32_t minor_;
        int32_t patch_;
        bool hasPatch_;
    };

    // The alveolus's version when set and not blank, else the third ":" piece of its name.
    // InvalidArgumentError when neither gives one.
    std::string findVersion(const descriptor::Manifest::Alveolus& alveolus) const;

    // InvalidArgumentError unless the text starts with two integer segments (a third, when
    // present, must be one too).
    SemanticVersion toSemanticVersion(const std::string& version) const;

    // A signed 32-bit decimal integer: an optional sign ("+" or "-"), then digits only (leading
    // zeros allowed); absent otherwise or on overflow.
    static std::optional<int32_t> parseInteger(std::string_view text);

private:
    [[noreturn]] static void invalid(const std::string& version);
};

} // namespace kelpforge::core::service::recipe
