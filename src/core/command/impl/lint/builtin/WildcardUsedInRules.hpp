/*
 * Declares a lint check limited to certain descriptor kinds, which it gives to CheckByKind on
 * construction instead of declaring an accept of its own.
 */
#pragma once

#include "core/command/impl/lint/builtin/CheckByKind.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "wildcard-in-rules": no rule of a Role or ClusterRole grants the verb "*".
class WildcardUsedInRules : public Rule<WildcardUsedInRules, CheckByKind> {
public:
    static constexpr std::string_view kName = "wildcard-in-rules";
    static constexpr std::string_view kTypeName = "WildcardUsedInRules";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.WildcardUsedInRules";

    // Takes no arguments because the kinds are fixed; they come from a set that all instances
    // share.
    WildcardUsedInRules();

    std::string description() const override;
    std::string remediation() const override;
    std::vector<LintError> validateSync(const LintableDescriptor& descriptor) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
