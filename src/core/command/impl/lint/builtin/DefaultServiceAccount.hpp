/*
 * Declares a rule that judges a single string field of the pod spec. CheckValue resolves the
 * pointer chosen in the constructor and calls doValidate() only with a value that exists, so the
 * override has no absent case to handle. The class adds no state to its bases.
 */
#pragma once

#include "core/command/impl/lint/builtin/CheckValue.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "default-service-account": The pod spec does not name the "default" service account.
class DefaultServiceAccount : public Rule<DefaultServiceAccount, CheckValue> {
public:
    static constexpr std::string_view kName = "default-service-account";
    static constexpr std::string_view kTypeName = "DefaultServiceAccount";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.DefaultServiceAccount";

    DefaultServiceAccount();

    std::string description() const override;
    std::string remediation() const override;

protected:
    std::vector<LintError> doValidate(const LintableDescriptor& descriptor,
                                      const json::Json& value) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
