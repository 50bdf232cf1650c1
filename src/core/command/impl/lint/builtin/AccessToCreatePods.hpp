/*
 * Declares a rule that adds its names, its constructor and two texts to AccessToResources, which
 * does the gathering and judging of roles and bindings.
 */
#pragma once

#include "core/command/impl/lint/builtin/AccessToResources.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "access-to-create-pods": the run's bindings against the roles that grant create access to Pods.
class AccessToCreatePods : public Rule<AccessToCreatePods, AccessToResources> {
public:
    static constexpr std::string_view kName = "access-to-create-pods";
    static constexpr std::string_view kTypeName = "AccessToCreatePods";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.AccessToCreatePods";

    // Defined in the source file, since the resource and verb lists it hands to the base are
    // private to that file.
    AccessToCreatePods();

    std::string description() const override;
    std::string remediation() const override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
