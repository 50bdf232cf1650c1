/*
 * Collects the RBAC documents of a run and then reports the bindings whose role grants one of the
 * watched verbs on one of the watched resources. accept() files each role and binding, and
 * afterAllSync() later looks up the role of each filed binding and passes both to validateRole().
 * The judging has to wait until the documents have been filed, because a role that is not found is
 * taken as already deployed and its binding is skipped with a warning.
 */
#include "core/command/impl/lint/builtin/AccessToResources.hpp"

#include "core/command/impl/lint/builtin/JsonMembers.hpp"
#include "core/util/Text.hpp"

#include <algorithm>

namespace kelpforge::core::command::impl::lint::builtin {
namespace {

// Keeps the order and the duplicates of the document's list and compares whole strings, case
// included. A null list gives an empty result, which makes validateRole() skip the rule.
std::vector<std::string> matching(const json::Json* values, AccessToResources::Names known) {
    std::vector<std::string> out;
    if (values) {
        for (const auto& value : *values) {
            if (value.is_string()) {
                const auto& text = value.get_ref<const std::string&>();
                if (std::find(known.begin(), known.end(), text) != known.end()) {
                    out.push_back(text);
                }
            }
        }
    }
    return out;
}

std::string join(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    for (const auto& item : items) {
        // The separator is left out while the result is still empty, so "get" and "list" with ","
        // give "get,list".
        out += (out.empty() ? "" : separator) + item;
    }
    return out;
}

} // namespace

// Passed up as the supported kinds, although accept() here sorts by kind itself and does not
// consult that set.
const CheckByKind::Kinds& AccessToResources::bindingKinds() {
    static const Kinds kinds = kindsOf({"RoleBinding", "ClusterRoleBinding"});
    return kinds;
}

bool AccessToResources::accept(const LintableDescriptor& descriptor) {
    try {
        std::string kind = descriptor.kind();
        if (kind == "Role") {
            // Roles are namespaced, so the key carries the namespace: role "reader" in "dev" is
            // filed as "dev:reader". validateBinding() must build the same key.
            roles_.put(descriptor.namespace_() + ":" + descriptor.name(), descriptor);
        } else if (kind == "ClusterRole") {
            clusterRoles_.put(descriptor.name(), descriptor);
        } else if (kind == "RoleBinding") {
            roleBindings_.add(descriptor);
        } else if (kind == "ClusterRoleBinding") {
            clusterRoleBindings_.add(descriptor);
        }
    } catch (...) {
        // a document that cannot be filed is neither a known role nor a judged binding
    }
    // False even for a filed document, as its findings come from afterAllSync() and not from a
    // check of the single document.
    return false;
}

std::vector<LintError> AccessToResources::validateSync(const LintableDescriptor& descriptor) {
    (void)descriptor;
    return {};
}

std::vector<ContextualLintError> AccessToResources::afterAllSync() {
    std::vector<ContextualLintError> out;
    for (const auto* bindings : {&clusterRoleBindings_, &roleBindings_}) {
        for (const auto& binding : bindings->list()) {
            auto findings = validateBinding(binding);
            out.insert(out.end(), findings.begin(), findings.end());
        }
    }
    return out;
}

std::vector<ContextualLintError>
AccessToResources::validateBinding(const LintableDescriptor& binding) {
    // Declared outside the try block so that the handler can still name the role when the failure
    // comes after the lookup.
    std::optional<LintableDescriptor> role;
    try {
        const json::Json* roleRef = JsonMembers::object(binding.json(), "roleRef");
        if (!roleRef || JsonMembers::text(*roleRef, "apiGroup") != "rbac.authorization.k8s.io") {
            return {};
        }
        std::string roleName = JsonMembers::text(*roleRef, "name");
        std::string roleKind = JsonMembers::text(*roleRef, "kind");
        if (util::text::isBlank(roleName) || (roleKind != "ClusterRole" && roleKind != "Role")) {
            return {};
        }
        // The kind in roleRef decides the lookup, not the kind of the binding, so a RoleBinding
        // may reach a ClusterRole by its bare name. A Role is sought in the binding's own
        // namespace.
        role = roleKind == "ClusterRole" ? clusterRoles_.find(roleName)
                                         : roles_.find(binding.namespace_() + ":" + roleName);
        if (!role) {
            lazyLogger()->warning([&] {
                return roleKind + " '" + roleName +
                       "' is assumed already deployed, skipping its validation";
            });
            return {};
        }
        return validateRole(binding, role->json());
    } catch (...) {
        std::vector<const LintableDescriptor*> documents{&binding};
        if (role) {
            documents.push_back(&*role);
        }
        std::rethrow_exception(failureIn(name(), documents, std::current_exception()));
    }
}

// Gives at most one finding for each role rule, placed on the binding. A role without a rules
// array gives none.
std::vector<ContextualLintError> AccessToResources::validateRole(const LintableDescriptor& binding,
                                                                 const json::Json& role) {
    const json::Json* rules = JsonMembers::array(role, "rules");
    std::vector<ContextualLintError> out;
    if (!rules) {
        return out;
    }
    for (const auto& element : *rules) {
        const json::Json& rule = JsonMembers::asObject(element, "rule");
        // Only a plain, non-empty API group text leaves the rule out; an array is examined.
        auto apiGroups = rule.find("apiGroups");
        if (apiGroups != rule.end() && apiGroups->is_string() &&
            !apiGroups->get<std::string>().empty()) {
            continue;
        }
        auto verbs = matching(JsonMembers::array(rule, "verbs"), verb_);
        if (verbs.empty()) {
            continue;
        }
        auto resources = matching(JsonMembers::array(rule, "resources"), resources_);
        if (resources.empty()) {
            continue;
        }
        // With the create-pods lists, verbs "create" and "get" on "pods" and "jobs" end in
        // "enables to create pods, jobs": just the matched words are named.
        out.emplace_back(LintError::LintLevel::WARNING,
                         binding.kind() + " '" + binding.name() + "' enables to " +
                             join(verbs, ",") + " " + join(resources, ", "),
                         binding.alveolus(), binding.descriptor());
    }
    return out;
}

} // namespace kelpforge::core::command::impl::lint::builtin
