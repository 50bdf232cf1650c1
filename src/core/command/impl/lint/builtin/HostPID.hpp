/*
 * Declares a stateless rule on the hostPID setting of pod specs, leaving to its bases everything
 * but the names, the texts and the verdict.
 */
#pragma once

#include "core/command/impl/lint/builtin/CheckValue.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "host-pid": The pod does not share the host's process namespace.
class HostPID : public Rule<HostPID, CheckValue> {
public:
    static constexpr std::string_view kName = "host-pid";
    static constexpr std::string_view kTypeName = "HostPID";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.HostPID";

    HostPID();

    std::string description() const override;
    std::string remediation() const override;

protected:
    // Yields a single warning for JSON true and an empty list otherwise; the descriptor does not
    // influence it.
    std::vector<LintError> doValidate(const LintableDescriptor& descriptor,
                                      const json::Json& value) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
