/*
 * Reports an error for a container image without a tag or with the tag latest. The rule keeps the
 * base's default kinds and pointers, and validate() judges each container by its image text.
 */
#include "core/command/impl/lint/builtin/NoLatestImage.hpp"

#include "core/command/impl/lint/builtin/JsonMembers.hpp"

namespace kelpforge::core::command::impl::lint::builtin {

NoLatestImage::NoLatestImage() = default;

std::string NoLatestImage::description() const {
    return "Ensures no latest image is used.";
}

std::string NoLatestImage::remediation() const {
    return "Ensure to tag any image you use and use an immutable tag if possible or at least "
           "versionned flavor.";
}

std::vector<LintError> NoLatestImage::validate(const json::Json& container,
                                               const LintableDescriptor& descriptor) {
    (void)descriptor;
    // The last colon: a registry port comes before the tag, a digest after it.
    std::string image = JsonMembers::text(container, "image");
    auto colon = image.rfind(':');
    // The npos test must stand first: npos + 1 wraps to 0, so "nginx" would be compared whole with
    // "latest" and pass. "host:5000/app:latest" is cut at its last colon and reported.
    if (colon == std::string::npos || image.compare(colon + 1, std::string::npos, "latest") == 0) {
        return {
            LintError(LintError::LintLevel::ERROR,
                      "You shouldn't use latest tag since it is highly unstable: '" + image + "'")};
    }
    return {};
}

} // namespace kelpforge::core::command::impl::lint::builtin
