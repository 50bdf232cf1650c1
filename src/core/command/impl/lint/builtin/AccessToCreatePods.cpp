#include "core/command/impl/lint/builtin/AccessToCreatePods.hpp"

namespace kelpforge::core::command::impl::lint::builtin {

namespace {

// Made once, shared by every instance.
const AccessToResources::Names& podResources() {
    static const auto names = std::make_shared<const std::set<std::string>>(std::set<std::string>{
        "pods", "deployments", "statefulsets", "replicasets", "cronjobs", "jobs", "daemonsets"});
    return names;
}

const AccessToResources::Names& createVerb() {
    static const auto names =
        std::make_shared<const std::set<std::string>>(std::set<std::string>{"create"});
    return names;
}

} // namespace

AccessToCreatePods::AccessToCreatePods()
    : AccessToResources(podResources(), createVerb(), bindingKinds()) {}

std::string AccessToCreatePods::description() const {
    return "Indicates when a subject (Group/User/ServiceAccount) has create access to Pods.\n"
           "CIS Benchmark 5.1.4: The ability to create pods in a cluster opens up possibilities "
           "for privilege escalation and should be restricted, where possible.";
}

std::string AccessToCreatePods::remediation() const {
    return "Where possible, remove create access to pod objects in the cluster.";
}

} // namespace kelpforge::core::command::impl::lint::builtin
