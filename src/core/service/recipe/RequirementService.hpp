#pragma once

#include "core/descriptor/Manifest.hpp"

#include <string>

namespace kelpforge::core::service::recipe {

// Checks the tool-version requirements a manifest declares against the tool's own version.
// Stateless.
class RequirementService {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.service.recipe.RequirementService";

    // InvalidArgumentError at the first bound not met, in list order.
    void checkRequirements(const descriptor::Manifest& manifest) const;

    std::string getKelpforgeVersion() const;

private:
    enum class Mode { Minimum, Maximum, Match };

    void check(const descriptor::Manifest::Requirement& requirement) const;
    // Whether the tool's version satisfies one bound, segment by segment ("*" matches any).
    bool compareVersion(const std::string& expected, Mode mode) const;
    static std::string sanitize(const std::string& version);
};

} // namespace kelpforge::core::service::recipe
