#pragma once

#include "core/command/impl/lint/builtin/CheckValue.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "deprecated-service-account-field": The pod spec does not use the deprecated serviceAccount
// field.
class DeprecatedServiceAccountField : public CheckValue {
public:
    static constexpr std::string_view kName = "deprecated-service-account-field";
    static constexpr std::string_view kTypeName = "DeprecatedServiceAccountField";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.DeprecatedServiceAccountField";

    DeprecatedServiceAccountField();

    std::string description() const override;
    std::string name() const override { return std::string(kName); }
    std::string remediation() const override;

protected:
    std::string_view className() const override { return kClassName; }
    std::vector<LintError> doValidate(const LintableDescriptor& descriptor,
                                      const json::Json& value) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
