#pragma once

#include "core/command/impl/lint/builtin/CheckValue.hpp"
#include "core/command/impl/lint/builtin/GatheredDocuments.hpp"
#include "core/command/impl/lint/builtin/Rule.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::core::command::impl::lint::builtin {

// "duplicate-env-var": no container of a workload sets one environment variable twice, counting
// the keys of the run's ConfigMaps it pulls in with envFrom. Workloads and ConfigMaps are
// gathered as they pass by (accept() always answers false) and judged in the after-all pass.
class DuplicateEnvVar : public Rule<DuplicateEnvVar, CheckValue> {
public:
    static constexpr std::string_view kName = "duplicate-env-var";
    static constexpr std::string_view kTypeName = "DuplicateEnvVar";
    static constexpr std::string_view kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.builtin.DuplicateEnvVar";

    DuplicateEnvVar();

    bool accept(const LintableDescriptor& descriptor) override;
    std::string description() const override;
    std::string remediation() const override;
    std::vector<ContextualLintError> afterAllSync() override;

    std::vector<LintError> validateContainer(const std::string& namespaceName,
                                             const json::Json& container);
    // The container's variable names from env, then from the ConfigMaps of envFrom, repeats kept.
    std::vector<std::string> findKeys(const std::string& namespaceName,
                                      const json::Json& container);

protected:
    std::vector<LintError> doValidate(const LintableDescriptor& descriptor,
                                      const json::Json& value) override;

private:
    GatheredDocuments configMaps_;  // by namespace ":" name
    GatheredDocuments descriptors_; // the workloads, each document once
};

} // namespace kelpforge::core::command::impl::lint::builtin
