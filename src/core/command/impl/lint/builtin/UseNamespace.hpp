/*
 * Declares a lint check that judges each descriptor in one synchronous call. The class passes
 * itself to Rule as a template argument, next to the check interface it implements, and carries
 * its names as compile-time constants.
 */
#pragma once

#include "core/command/impl/lint/SynchronousLintingCheck.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "use-namespace": no descriptor of any kind is deployed to the "default" namespace.
class UseNamespace : public Rule<UseNamespace, SynchronousLintingCheck> {
public:
    static constexpr std::string_view kName = "use-namespace";
    static constexpr std::string_view kTypeName = "UseNamespace";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.UseNamespace";

    // Returns true without looking at the descriptor, which leaves the decision to validateSync.
    bool accept(const LintableDescriptor& descriptor) override;
    std::string description() const override;
    std::string remediation() const override;
    std::vector<LintError> validateSync(const LintableDescriptor& descriptor) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
