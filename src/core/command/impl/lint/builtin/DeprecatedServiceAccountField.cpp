/*
 * Warns whenever a pod spec has a serviceAccount field. The check is the pointer lookup itself:
 * CheckValue calls doValidate() only if the field is there, so that method returns its warning
 * without conditions.
 */
#include "core/command/impl/lint/builtin/DeprecatedServiceAccountField.hpp"

#include "core/command/impl/lint/builtin/ContainerValueValidator.hpp"

namespace kelpforge::core::command::impl::lint::builtin {

// Ignoring missing values is what makes the rule work: a document without the field passes
// silently instead of getting the "No '<pointer>'" error.
DeprecatedServiceAccountField::DeprecatedServiceAccountField()
    : Rule(ContainerValueValidator::runnableKinds(),
           ContainerValueValidator::runnablePodSpecTable("/serviceAccount"), nullptr, true) {}

std::string DeprecatedServiceAccountField::description() const {
    return "Indicates when deployments use the deprecated serviceAccount field.";
}

std::string DeprecatedServiceAccountField::remediation() const {
    return "Use the serviceAccountName field instead. If you must specify serviceAccount, ensure "
           "values for serviceAccount and serviceAccountName match.";
}

std::vector<LintError>
DeprecatedServiceAccountField::doValidate(const LintableDescriptor& descriptor,
                                          const json::Json& value) {
    (void)descriptor;
    (void)value; // any value, null included, uses the field
    return {LintError(LintError::LintLevel::WARNING, "'serviceAccount' field is deprecated")};
}

} // namespace kelpforge::core::command::impl::lint::builtin
