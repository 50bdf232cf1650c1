/*
 * Declares a stateless rule that compares two parts of one deployment spec, its selector and its
 * pod template labels.
 */
#pragma once

#include "core/command/impl/lint/builtin/CheckValue.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "mismatching-selector": A deployment's selector matches the labels of its pod template.
class MismatchingSelector : public Rule<MismatchingSelector, CheckValue> {
public:
    static constexpr std::string_view kName = "mismatching-selector";
    static constexpr std::string_view kTypeName = "MismatchingSelector";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.MismatchingSelector";

    MismatchingSelector();

    std::string description() const override;
    std::string remediation() const override;

protected:
    // Uses the descriptor as well as the value, since its kind decides where the expected labels
    // sit. All absent labels are gathered into one error.
    std::vector<LintError> doValidate(const LintableDescriptor& descriptor,
                                      const json::Json& value) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
