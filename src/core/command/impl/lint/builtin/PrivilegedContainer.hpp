/*
 * Declares the privileged-mode lint rule on top of CheckValue, which hands doValidate the value to
 * judge, here a containers array.
 */
#pragma once

#include "core/command/impl/lint/builtin/CheckValue.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "privileged-container": No container of the workload runs privileged.
class PrivilegedContainer : public Rule<PrivilegedContainer, CheckValue> {
public:
    static constexpr std::string_view kName = "privileged-container";
    static constexpr std::string_view kTypeName = "PrivilegedContainer";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.PrivilegedContainer";

    PrivilegedContainer();

    std::string description() const override;
    std::string remediation() const override;

protected:
    // The error does not say which container matched, and an empty result means that none did.
    std::vector<LintError> doValidate(const LintableDescriptor& descriptor,
                                      const json::Json& value) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
