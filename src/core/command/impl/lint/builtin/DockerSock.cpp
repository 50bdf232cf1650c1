/*
 * Reports a pod spec that declares a hostPath volume ending in docker.sock. CheckValue resolves
 * the volumes list for each runnable kind, and doValidate() scans it, giving at most one finding
 * per document however many volumes match.
 */
#include "core/command/impl/lint/builtin/DockerSock.hpp"

#include "core/command/impl/lint/builtin/ContainerValueValidator.hpp"
#include "core/command/impl/lint/builtin/JsonMembers.hpp"

namespace kelpforge::core::command::impl::lint::builtin {

// A pod spec without volumes is fine, hence missing values are ignored.
DockerSock::DockerSock()
    : Rule(ContainerValueValidator::runnableKinds(),
           ContainerValueValidator::runnablePodSpecTable("/volumes"), nullptr, true) {}

std::string DockerSock::description() const {
    return "Alert on deployments with docker.sock mounted in containers.";
}

std::string DockerSock::remediation() const {
    return "Ensure the Docker socket is not mounted inside any containers by removing the "
           "associated \n"
           "Volume and VolumeMount from the deployment's YAML.\n"
           "If the Docker socket is mounted inside a container it could allow processes running "
           "within \n"
           "the container to execute Docker commands which would effectively allow for full "
           "control of the host.";
}

std::vector<LintError> DockerSock::doValidate(const LintableDescriptor& descriptor,
                                              const json::Json& value) {
    (void)descriptor;
    if (!value.is_array()) {
        return {};
    }
    // Stops at the first match; the containers' volume mounts are not read, so an unmounted
    // socket volume counts too.
    for (const auto& element : value) {
        // The pointer is null for a volume without a hostPath object, such as an emptyDir, and the
        // volume is passed over.
        const json::Json* hostPath =
            JsonMembers::object(JsonMembers::asObject(element, "volume"), "hostPath");
        // Only the end of the path is compared, so both "/var/run/docker.sock" and
        // "/run/docker.sock" match, while a mount of the parent directory "/var/run" does not.
        if (hostPath && JsonMembers::text(*hostPath, "path").ends_with("docker.sock")) {
            return {LintError(LintError::LintLevel::ERROR,
                              "docker.sock shouldn't be bound from the host")};
        }
    }
    return {};
}

} // namespace kelpforge::core::command::impl::lint::builtin
