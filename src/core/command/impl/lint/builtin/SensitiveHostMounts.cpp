/*
 * Reports pod volumes whose hostPath is one of a fixed list of host system directories. The
 * constructor points the rule at the volumes array, so the check concerns volumes as declared,
 * whether or not a container mounts them. doValidate adds one error per matching volume, in array
 * order.
 */
#include "core/command/impl/lint/builtin/SensitiveHostMounts.hpp"

#include "core/command/impl/lint/builtin/ContainerValueValidator.hpp"
#include "core/command/impl/lint/builtin/JsonMembers.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {
namespace {

// Entries are compared as whole strings, so each must be written without a trailing slash, apart
// from the root itself.
constexpr std::string_view kSensitivePaths[] = {"/",    "/boot", "/dev", "/etc",
                                                "/lib", "/proc", "/sys", "/usr"};

} // namespace

SensitiveHostMounts::SensitiveHostMounts()
    : Rule(ContainerValueValidator::runnableKinds(),
           ContainerValueValidator::runnablePodSpecTable("/volumes"), nullptr, true) {}

std::string SensitiveHostMounts::description() const {
    return "Alert on deployments with sensitive host system directories mounted in containers.";
}

std::string SensitiveHostMounts::remediation() const {
    return "Ensure sensitive host system directories are not mounted in containers by removing "
           "those Volumes and VolumeMounts.";
}

std::vector<LintError> SensitiveHostMounts::doValidate(const LintableDescriptor& descriptor,
                                                       const json::Json& value) {
    (void)descriptor;
    // The array check runs before lazily is called, while the elements are read inside the lambda.
    const json::Json& volumes = JsonMembers::asArray(value, "volumes");
    return lazily([&] {
        std::vector<LintError> out;
        for (const auto& element : volumes) {
            const json::Json* hostPath =
                JsonMembers::object(JsonMembers::asObject(element, "volume"), "hostPath");
            // Volumes of other types, such as configMap or emptyDir, have no hostPath and are
            // skipped.
            if (!hostPath) {
                continue;
            }
            std::string path = JsonMembers::text(*hostPath, "path");
            // Only an exact match counts: "/etc" is reported, while "/etc/ssl" is not.
            if (std::find(std::begin(kSensitivePaths), std::end(kSensitivePaths), path) !=
                std::end(kSensitivePaths)) {
                out.emplace_back(LintError::LintLevel::ERROR,
                                 "'" + path + "' shouldn't be mounted directly");
            }
        }
        return out;
    });
}

} // namespace kelpforge::core::command::impl::lint::builtin
