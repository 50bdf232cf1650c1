/*
 * Declares a stateless rule on the apiVersion of a fixed set of kinds, with the set itself kept in
 * the implementation.
 */
#pragma once

#include "core/command/impl/lint/builtin/CheckValue.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "no-extensions-v1beta": Objects do not use the removed extensions/v1beta1 API.
class NoExtensionsV1Beta : public Rule<NoExtensionsV1Beta, CheckValue> {
public:
    static constexpr std::string_view kName = "no-extensions-v1beta";
    static constexpr std::string_view kTypeName = "NoExtensionsV1Beta";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.NoExtensionsV1Beta";

    NoExtensionsV1Beta();

    std::string description() const override;
    std::string remediation() const override;

protected:
    // The descriptor is not consulted, so the warning names the API version but not the kind it
    // was found on.
    std::vector<LintError> doValidate(const LintableDescriptor& descriptor,
                                      const json::Json& value) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
