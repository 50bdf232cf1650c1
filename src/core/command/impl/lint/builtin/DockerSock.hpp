/*
 * Declares a rule that works on the pod's volumes as a whole and not container by container, which
 * is why it derives from CheckValue and not from ContainerValueValidator. Its one input is the
 * list that the constructor's pointer leads to.
 */
#pragma once

#include "core/command/impl/lint/builtin/CheckValue.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string_view>

namespace kelpforge::core::command::impl::lint::builtin {

// "docker-sock": No volume exposes the host's Docker socket.
class DockerSock : public Rule<DockerSock, CheckValue> {
public:
    static constexpr std::string_view kName = "docker-sock";
    static constexpr std::string_view kTypeName = "DockerSock";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.DockerSock";

    DockerSock();

    std::string description() const override;
    std::string remediation() const override;

protected:
    std::vector<LintError> doValidate(const LintableDescriptor& descriptor,
                                      const json::Json& value) override;
};

} // namespace kelpforge::core::command::impl::lint::builtin
