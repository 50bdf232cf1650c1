/*
 * Supplies the word lists and the texts for the rule on access to secrets; AccessToResources does
 * the gathering, the matching and the reporting.
 */
#include "core/command/impl/lint/builtin/AccessToSecrets.hpp"

#include <array>

namespace kelpforge::core::command::impl::lint::builtin {

namespace {

constexpr std::array<std::string_view, 1> kResources{"secrets"};
// Verbs are compared as plain text, so "*" matches just a role that writes the wildcard itself; it
// does not stand for other verbs here.
constexpr std::array<std::string_view, 6> kVerbs{"get", "list", "delete", "create", "watch", "*"};

} // namespace

AccessToSecrets::AccessToSecrets() : Rule(kResources, kVerbs, bindingKinds()) {}

std::string AccessToSecrets::description() const {
    return "Indicates when a subject (Group/User/ServiceAccount) has access to Secrets.\n"
           "CIS Benchmark 5.1.2: Access to secrets should be restricted to the smallest possible "
           "group of users to reduce the risk of privilege escalation.";
}

std::string AccessToSecrets::remediation() const {
    return "Where possible, remove get, list and watch access to secret objects in the cluster.";
}

} // namespace kelpforge::core::command::impl::lint::builtin
