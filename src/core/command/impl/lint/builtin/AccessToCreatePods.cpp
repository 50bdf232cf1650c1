/*
 * Supplies the word lists and the texts for the rule on create access to pods; gathering roles and
 * bindings, matching them and building the findings is left to AccessToResources.
 */
#include "core/command/impl/lint/builtin/AccessToCreatePods.hpp"

#include <array>

namespace kelpforge::core::command::impl::lint::builtin {

namespace {

// The base class keeps spans over these arrays, not copies, so they need static storage. Workload
// kinds are listed beside pods, so create access to jobs alone is reported too.
constexpr std::array<std::string_view, 7> kResources{
    "pods", "deployments", "statefulsets", "replicasets", "cronjobs", "jobs", "daemonsets"};
constexpr std::array<std::string_view, 1> kVerbs{"create"};

} // namespace

AccessToCreatePods::AccessToCreatePods() : Rule(kResources, kVerbs, bindingKinds()) {}

std::string AccessToCreatePods::description() const {
    return "Indicates when a subject (Group/User/ServiceAccount) has create access to Pods.\n"
           "CIS Benchmark 5.1.4: The ability to create pods in a cluster opens up possibilities "
           "for privilege escalation and should be restricted, where possible.";
}

std::string AccessToCreatePods::remediation() const {
    return "Where possible, remove create access to pod objects in the cluster.";
}

} // namespace kelpforge::core::command::impl::lint::builtin
