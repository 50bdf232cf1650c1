/*
 * Reports the volumes of runnable descriptors that are backed by a host path. The constructor
 * tells the base which kinds to look at and that the value wanted is the pod spec's "/volumes";
 * doValidate then receives that value and turns each hostPath volume into an error.
 */
#include "core/command/impl/lint/builtin/WritableHostPath.hpp"

#include "core/command/impl/lint/builtin/ContainerValueValidator.hpp"
#include "core/command/impl/lint/builtin/JsonMembers.hpp"

namespace kelpforge::core::command::impl::lint::builtin {

WritableHostPath::WritableHostPath()
    : Rule(ContainerValueValidator::runnableKinds(),
           ContainerValueValidator::runnablePodSpecTable("/volumes"), nullptr, true) {}

std::string WritableHostPath::description() const {
    return "Indicates when containers mount a host path as writable.";
}

std::string WritableHostPath::remediation() const {
    return "Set containers to mount host paths as readOnly, if you need to access files on the "
           "host.";
}

std::vector<LintError> WritableHostPath::doValidate(const LintableDescriptor& descriptor,
                                                    const json::Json& value) {
    (void)descriptor;
    const json::Json& volumes = JsonMembers::asArray(value, "volumes");
    // The lambda holds volumes by reference, so the descriptor's JSON must still be alive whenever
    // the lambda runs.
    return lazily([&] {
        std::vector<LintError> out;
        for (const auto& element : volumes) {
            const json::Json* hostPath =
                JsonMembers::object(JsonMembers::asObject(element, "volume"), "hostPath");
            // The presence of a hostPath object is the whole test: of three volumes with one
            // hostPath among them, one error results.
            if (hostPath) {
                out.emplace_back(LintError::LintLevel::ERROR,
                                 "host path '" + JsonMembers::text(*hostPath, "path") +
                                     "' made available to container(s)");
            }
        }
        return out;
    });
}

} // namespace kelpforge::core::command::impl::lint::builtin
