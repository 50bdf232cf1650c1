/*
 * Reports a pod spec whose serviceAccountName is literally "default". The constructor points
 * CheckValue at that field for every runnable kind, and doValidate() compares the value found.
 */
#include "core/command/impl/lint/builtin/DefaultServiceAccount.hpp"

#include "core/command/impl/lint/builtin/ContainerValueValidator.hpp"

namespace kelpforge::core::command::impl::lint::builtin {

// The final true ignores missing values, so a pod spec that leaves the field out gives no finding.
DefaultServiceAccount::DefaultServiceAccount()
    : Rule(ContainerValueValidator::runnableKinds(),
           ContainerValueValidator::runnablePodSpecTable("/serviceAccountName"), nullptr, true) {}

std::string DefaultServiceAccount::description() const {
    return "Indicates when pods use the default service account.";
}

std::string DefaultServiceAccount::remediation() const {
    return "Create a dedicated service account for your pod.\n"
           "Refer to "
           "https://kubernetes.io/docs/tasks/configure-pod-container/configure-service-account/ "
           "for details.";
}

std::vector<LintError> DefaultServiceAccount::doValidate(const LintableDescriptor& descriptor,
                                                         const json::Json& value) {
    (void)descriptor;
    // The type test comes first because get<std::string>() fails on other types; null or a number
    // therefore passes without a finding.
    if (value.is_string() && value.get<std::string>() == "default") {
        return {LintError(LintError::LintLevel::ERROR, "'default' service account used")};
    }
    return {};
}

} // namespace kelpforge::core::command::impl::lint::builtin
