#pragma once

#include "core/command/impl/lint/builtin/CheckByKind.hpp"
#include "core/command/impl/lint/builtin/GatheredDocuments.hpp"

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::core::command::impl::lint::builtin {

// Judges each RBAC binding of the run by what its role grants: a role rule granting one of the
// verbs on one of the resources is reported on the binding. Roles and bindings are gathered as
// they pass by (accept() always answers false) and judged in the after-all pass, so a binding
// meets its role wherever in the run the role is declared.
class AccessToResources : public CheckByKind {
public:
    // Views of fixed lists, which outlive the rule.
    using Names = std::span<const std::string_view>;

    // "RoleBinding" and "ClusterRoleBinding".
    static const Kinds& bindingKinds();

    AccessToResources(Names resources, Names verbs, Kinds kinds)
        : CheckByKind(std::move(kinds)), resources_(resources), verb_(verbs) {}

    bool accept(const LintableDescriptor& descriptor) override;
    std::vector<ContextualLintError> afterAllSync() override;
    std::vector<LintError> validateSync(const LintableDescriptor& descriptor) override;

    std::vector<ContextualLintError> validateBinding(const LintableDescriptor& binding);
    std::vector<ContextualLintError> validateRole(const LintableDescriptor& binding,
                                                  const json::Json& role);

private:
    Names resources_;
    Names verb_;
    GatheredDocuments roles_;        // by namespace ":" name
    GatheredDocuments clusterRoles_; // by name
    GatheredDocuments roleBindings_;
    GatheredDocuments clusterRoleBindings_;
};

} // namespace kelpforge::core::command::impl::lint::builtin
