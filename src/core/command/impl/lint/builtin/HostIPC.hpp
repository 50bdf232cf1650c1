/*
 * Declares a stateless rule on the hostIPC setting of pod specs, which supplies the texts and the
 * verdict while its bases supply the rest.
 */
#pragma once

#include "core/command/impl/lint/builtin/CheckValue.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "host-ipc": The pod does not share the host's IPC namespace.
class HostIPC : public Rule<HostIPC, CheckValue> {
public:
    static constexpr std::string_view kName = "host-ipc";
    static constexpr std::string_view kTypeName = "HostIPC";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.HostIPC";

    HostIPC();

    std::string description() const override;
    std::string remediation() const override;

protected:
    // Gives at most one warning, from the value alone; false and values of other JSON types give
    // none.
    std::vector<LintError> doValidate(const LintableDescriptor& descriptor,
                                      const json::Json& value) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
