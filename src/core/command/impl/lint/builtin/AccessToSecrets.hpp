/*
 * Declares a rule that adds its names, its constructor and two texts to AccessToResources, which
 * judges the bindings of the run.
 */
#pragma once

#include "core/command/impl/lint/builtin/AccessToResources.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "access-to-secrets": the run's bindings against the roles that grant access to Secrets.
class AccessToSecrets : public Rule<AccessToSecrets, AccessToResources> {
public:
    static constexpr std::string_view kName = "access-to-secrets";
    static constexpr std::string_view kTypeName = "AccessToSecrets";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.AccessToSecrets";

    // Defined in the source file, since the lists it hands to the base as spans are private to
    // that file.
    AccessToSecrets();

    std::string description() const override;
    std::string remediation() const override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
