/*
 * Searches the rules of Role and ClusterRole descriptors for the verb "*". The constructor hands
 * the two kinds to the base class, and validateSync then walks the rules and the verbs of each,
 * adding at most one error per rule.
 */
#include "core/command/impl/lint/builtin/WildcardUsedInRules.hpp"

#include "core/command/impl/lint/builtin/JsonMembers.hpp"
#include "core/json/JsonProvider.hpp"

namespace kelpforge::core::command::impl::lint::builtin {
namespace {

// Made once, shared by every instance.
const CheckByKind::Kinds& roleKinds() {
    static const CheckByKind::Kinds kinds = CheckByKind::kindsOf({"Role", "ClusterRole"});
    return kinds;
}

} // namespace

WildcardUsedInRules::WildcardUsedInRules() : Rule(roleKinds()) {}

std::string WildcardUsedInRules::description() const {
    return "Indicate when a wildcard is used in Role or ClusterRole rules.\n"
           "CIS Benchmark 5.1.3 Use of wildcards is not optimal from a security perspective as it "
           "may allow for inadvertent access to be granted when new resources are added to the "
           "Kubernetes API either as CRDs or in later versions of the product.";
}

std::string WildcardUsedInRules::remediation() const {
    return "Where possible replace any use of wildcards in clusterroles and roles with specific "
           "objects or actions.";
}

std::vector<LintError> WildcardUsedInRules::validateSync(const LintableDescriptor& descriptor) {
    const json::Json* rules = JsonMembers::array(descriptor.json(), "rules");
    std::vector<LintError> out;
    // Without a rules array there is nothing to walk, so the result is an empty list, not an
    // error.
    if (!rules) {
        return out;
    }
    for (const auto& element : *rules) {
        const json::Json& rule = JsonMembers::asObject(element, "rule");
        const json::Json* verbs = JsonMembers::array(rule, "verbs");
        if (!verbs) {
            continue;
        }
        for (const auto& verb : *verbs) {
            // The type test guards get<std::string>(), which throws on a number or other
            // non-string element. Only the whole verb "*" counts, so "get*" passes.
            if (verb.is_string() && verb.get<std::string>() == "*") {
                out.emplace_back(LintError::LintLevel::ERROR,
                                 "Wildcard verb used in rule " + json::JsonProvider().write(rule));
                // One hit settles the rule: verbs ["*", "get", "*"] give one error, while two
                // rules that each hold "*" give two.
                break;
            }
        }
    }
    return out;
}

} // namespace kelpforge::core::command::impl::lint::builtin
