/*
 * Declares a rule that plugs into CheckValue through the Rule template: the constructor chooses
 * the kinds and the pointer, and doValidate() judges the options list found there. It keeps no
 * state of its own, so a result depends only on the document at hand.
 */
#pragma once

#include "core/command/impl/lint/builtin/CheckValue.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "dnsconfig-options": The pod spec sets an ndots DNS option below 3.
class DNSConfigOptions : public Rule<DNSConfigOptions, CheckValue> {
public:
    static constexpr std::string_view kName = "dnsconfig-options";
    static constexpr std::string_view kTypeName = "DNSConfigOptions";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.DNSConfigOptions";

    DNSConfigOptions();

    std::string description() const override;
    std::string remediation() const override;

protected:
    std::vector<LintError> doValidate(const LintableDescriptor& descriptor,
                                      const json::Json& value) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
