#include "core/command/impl/lint/builtin/AccessToSecrets.hpp"

namespace kelpforge::core::command::impl::lint::builtin {

namespace {

// Made once, shared by every instance.
const AccessToResources::Names& secretResources() {
    static const auto names =
        std::make_shared<const std::set<std::string>>(std::set<std::string>{"secrets"});
    return names;
}

const AccessToResources::Names& readingVerbs() {
    static const auto names = std::make_shared<const std::set<std::string>>(
        std::set<std::string>{"get", "list", "delete", "create", "watch", "*"});
    return names;
}

} // namespace

AccessToSecrets::AccessToSecrets()
    : AccessToResources(secretResources(), readingVerbs(), bindingKinds()) {}

std::string AccessToSecrets::description() const {
    return "Indicates when a subject (Group/User/ServiceAccount) has access to Secrets.\n"
           "CIS Benchmark 5.1.2: Access to secrets should be restricted to the smallest possible "
           "group of users to reduce the risk of privilege escalation.";
}

std::string AccessToSecrets::remediation() const {
    return "Where possible, remove get, list and watch access to secret objects in the cluster.";
}

} // namespace kelpforge::core::command::impl::lint::builtin
