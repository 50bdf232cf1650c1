#pragma once

#include "core/command/impl/lint/builtin/AccessToResources.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "access-to-secrets": the run's bindings against the roles that grant access to Secrets.
class AccessToSecrets : public AccessToResources {
public:
    static constexpr std::string_view kName = "access-to-secrets";
    static constexpr std::string_view kTypeName = "AccessToSecrets";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.AccessToSecrets";

    AccessToSecrets();

    std::string description() const override;
    std::string name() const override { return std::string(kName); }
    std::string remediation() const override;

protected:
    std::string_view className() const override { return kClassName; }
};

} // namespace kelpforge::core::command::impl::lint::builtin
