/*
 * Declares a rule that tests for the presence of a field, not for its content. The constructor
 * gives CheckValue the pointer to look up, and reaching doValidate() already means the field was
 * found. A matching serviceAccountName is not consulted, so it does not silence the warning.
 */
#pragma once

#include "core/command/impl/lint/builtin/CheckValue.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "deprecated-service-account-field": The pod spec does not use the deprecated serviceAccount
// field.
class DeprecatedServiceAccountField : public Rule<DeprecatedServiceAccountField, CheckValue> {
public:
    static constexpr std::string_view kName = "deprecated-service-account-field";
    static constexpr std::string_view kTypeName = "DeprecatedServiceAccountField";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.DeprecatedServiceAccountField";

    DeprecatedServiceAccountField();

    std::string description() const override;
    std::string remediation() const override;

protected:
    std::vector<LintError> doValidate(const LintableDescriptor& descriptor,
                                      const json::Json& value) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
