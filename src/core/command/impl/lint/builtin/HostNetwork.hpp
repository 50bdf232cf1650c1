/*
 * Declares a stateless rule on the hostNetwork setting of pod specs, where construction fixes what
 * is looked at and doValidate() decides the outcome.
 */
#pragma once

#include "core/command/impl/lint/builtin/CheckValue.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "host-network": The pod does not share the host's network namespace.
class HostNetwork : public Rule<HostNetwork, CheckValue> {
public:
    static constexpr std::string_view kName = "host-network";
    static constexpr std::string_view kTypeName = "HostNetwork";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.HostNetwork";

    HostNetwork();

    std::string description() const override;
    std::string remediation() const override;

protected:
    // An empty result means no finding, which covers false as well as a value that is not a JSON
    // boolean.
    std::vector<LintError> doValidate(const LintableDescriptor& descriptor,
                                      const json::Json& value) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
