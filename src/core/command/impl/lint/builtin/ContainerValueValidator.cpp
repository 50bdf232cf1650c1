/*
 * Supplies what container rules share: the kinds that run pods, tables telling where each kind
 * keeps its pod spec, and the walk over a pod spec's containers. A rule built on it hands shared
 * tables to CheckValue, which resolves the pointer and passes the value to doValidate(). That
 * splits the pod spec into containers and calls the derived rule's validate() on one at a time,
 * gathering the findings. The tables are function-local statics, built on first use and then
 * shared between rules.
 */
#include "core/command/impl/lint/builtin/ContainerValueValidator.hpp"

#include "core/command/impl/lint/builtin/JsonMembers.hpp"

#include <mutex>
#include <utility>

namespace kelpforge::core::command::impl::lint::builtin {

const std::set<std::string>& ContainerValueValidator::RUNNABLE_TYPES() {
    static const std::set<std::string> kinds{"Pod", "Job", "CronJob", "Deployment",
                                             "DeploymentConfig"};
    return kinds;
}

// Keep in step with RUNNABLE_TYPES: a kind without a base here gets no entry in the pod-spec
// tables. A CronJob wraps a Job template, so its path has one more template level than a Job's.
const std::map<std::string, std::string>& ContainerValueValidator::RUNNABLE_CONTAINERS_POINTERS() {
    static const std::map<std::string, std::string> pointers{
        {"Pod", "/spec"},
        {"Job", "/spec/template/spec"},
        {"Deployment", "/spec/template/spec"},
        {"DeploymentConfig", "/spec/template/spec"},
        {"CronJob", "/spec/jobTemplate/spec/template/spec"}};
    return pointers;
}

// With the suffix "/dnsConfig/options", a Deployment's pointer becomes
// "/spec/template/spec/dnsConfig/options".
CheckValue::SharedPointers ContainerValueValidator::podSpecTable(const std::set<std::string>& kinds,
                                                                 std::string_view suffix) {
    return std::make_shared<const PointerTable>(kinds, RUNNABLE_CONTAINERS_POINTERS(), suffix);
}

const CheckByKind::Kinds& ContainerValueValidator::runnableKinds() {
    static const Kinds kinds = shared(RUNNABLE_TYPES());
    return kinds;
}

// The table keeps views into the set behind deploymentOnly(), so that set has to live as long as
// the table.
const CheckValue::SharedPointers& ContainerValueValidator::deploymentPodSpecTable() {
    static const auto pointers = podSpecTable(*deploymentOnly());
    return pointers;
}

CheckValue::SharedPointers ContainerValueValidator::runnablePodSpecTable(std::string_view suffix) {
    static std::mutex lock;
    // std::less<> lets find() take the string_view without building a string first.
    static std::map<std::string, SharedPointers, std::less<>> tables; // by suffix, guarded by lock
    std::lock_guard guard(lock);
    auto it = tables.find(suffix);
    if (it == tables.end()) {
        it = tables.emplace(std::string(suffix), nullptr).first;
        // Viewing the key, which stays where it is: the caller's suffix may not.
        try {
            it->second = podSpecTable(RUNNABLE_TYPES(), it->first);
        } catch (...) {
            // Without this, the null entry would stay and later calls for the same suffix would
            // return a null table.
            tables.erase(it);
            throw;
        }
    }
    return it->second;
}

ContainerValueValidator::ContainerValueValidator()
    : ContainerValueValidator(runnableKinds(), runnablePodSpecTable()) {}

// Missing values are not ignored by the flag, yet nothing is reported for them, because
// ignoreError() returns true.
ContainerValueValidator::ContainerValueValidator(Kinds kinds, SharedPointers pointers)
    : CheckValue(std::move(kinds), std::move(pointers), nullptr, false) {}

std::vector<LintError> ContainerValueValidator::doValidate(const LintableDescriptor& descriptor,
                                                           const json::Json& value) {
    static const json::Json noContainers = json::Json::array();
    // Up to the lazily() call a failure is dropped by ignoreError(); inside it, a failure fails
    // the rule.
    const json::Json& spec = JsonMembers::asObject(value, "spec");
    const json::Json* containers = JsonMembers::array(spec, "containers");
    const json::Json* initContainers = JsonMembers::array(spec, "initContainers");
    const json::Json& regular = containers ? *containers : noContainers;
    const json::Json& init = initContainers ? *initContainers : noContainers;
    // The suffix follows the number of init containers, whether or not they are judged.
    bool suffixed = init.size() >= 2;
    return lazily([&] {
        std::vector<LintError> out;
        auto judge = [&](const json::Json& element, const char* label) {
            const json::Json& container = JsonMembers::asObject(element, "container");
            std::string suffix;
            // With two init containers, a finding on the regular container "app" ends in "
            // (container=app)"; with one or none the message stays as it was. A name that is
            // absent or not a string shows as "-".
            if (suffixed) {
                const json::Json* name = container.contains("name") ? &container["name"] : nullptr;
                suffix = std::string(" (") + label + "=" +
                         (name && name->is_string() ? name->get<std::string>() : "-") + ")";
            }
            for (auto& finding : validate(container, descriptor)) {
                out.emplace_back(finding.level(), finding.message() + suffix);
            }
        };
        for (const auto& element : regular) {
            judge(element, "container");
        }
        if (supportsInitContainers()) {
            for (const auto& element : init) {
                judge(element, "init-container");
            }
        }
        return out;
    });
}

} // namespace kelpforge::core::command::impl::lint::builtin
