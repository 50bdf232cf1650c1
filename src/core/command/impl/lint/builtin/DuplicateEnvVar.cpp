/*
 * Finds environment variable names that a container receives more than once, whether from its env
 * list or from ConfigMaps it imports through envFrom. It works in two phases: accept() stores
 * ConfigMaps and workloads as they arrive, and afterAllSync() judges the stored workloads. The
 * order matters, because a workload may arrive before the ConfigMap it refers to. Each workload
 * goes through validateSync() to doValidate(), which checks its containers separately, so the same
 * name in two containers is no duplicate.
 */
#include "core/command/impl/lint/builtin/DuplicateEnvVar.hpp"

#include "core/command/impl/lint/builtin/ContainerValueValidator.hpp"
#include "core/command/impl/lint/builtin/JsonMembers.hpp"
#include "core/util/Text.hpp"

#include <map>

namespace kelpforge::core::command::impl::lint::builtin {

// The containers of every runnable kind, as the container rules read them.
DuplicateEnvVar::DuplicateEnvVar()
    : Rule(ContainerValueValidator::runnableKinds(),
           ContainerValueValidator::runnablePodSpecTable("/containers"), nullptr, true) {}

std::string DuplicateEnvVar::description() const {
    return "Check that duplicate named env vars aren't passed to a deployment like.";
}

std::string DuplicateEnvVar::remediation() const {
    return "Confirm that your DeploymentLike doesn't have duplicate env vars names.";
}

// Returns false for every descriptor, as none is judged at this point. Kinds that are neither a
// ConfigMap nor in the pointer table are not stored.
bool DuplicateEnvVar::accept(const LintableDescriptor& descriptor) {
    std::string kind = descriptor.kind();
    if (kind == "ConfigMap") {
        try {
            // The key has the form "namespace:name", for example "shop:settings"; findKeys()
            // builds the same form to look it up, so the two must change together.
            configMaps_.put(descriptor.namespace_() + ":" + descriptor.name(), descriptor);
        } catch (...) {
            std::rethrow_exception(failureIn(name(), descriptor, std::current_exception()));
        }
    } else if (pointers().count(kind) > 0) {
        descriptors_.add(descriptor, true);
    }
    return false;
}

// Call only after accept() has seen all descriptors: a ConfigMap stored later would be treated as
// absent. Findings are paired here with the alveolus and descriptor of their workload.
std::vector<ContextualLintError> DuplicateEnvVar::afterAllSync() {
    std::vector<ContextualLintError> out;
    for (const auto& workload : descriptors_.list()) {
        std::vector<LintError> findings;
        try {
            findings = validateSync(workload);
        } catch (...) {
            // Ties the failure to the workload being judged, and ends the loop, so findings
            // gathered so far are not returned.
            std::rethrow_exception(failureIn(name(), workload, std::current_exception()));
        }
        for (const auto& finding : findings) {
            out.emplace_back(finding.level(), finding.message(), workload.alveolus(),
                             workload.descriptor());
        }
    }
    return out;
}

std::vector<LintError> DuplicateEnvVar::doValidate(const LintableDescriptor& descriptor,
                                                   const json::Json& value) {
    if (!value.is_array()) {
        return {};
    }
    std::string namespaceName = descriptor.namespace_();
    // Without lazily(), a failure while reading a container or a ConfigMap would be dropped, since
    // this rule ignores missing values.
    return lazily([&] {
        std::vector<LintError> out;
        for (const auto& element : value) {
            auto findings =
                validateContainer(namespaceName, JsonMembers::asObject(element, "container"));
            out.insert(out.end(), findings.begin(), findings.end());
        }
        return out;
    });
}

// Gives at most one finding per container, naming all its duplicates. The keys B, A, C, B, A give
// the counts A=2, B=2, C=1 and the list "[A, B]".
std::vector<LintError> DuplicateEnvVar::validateContainer(const std::string& namespaceName,
                                                          const json::Json& container) {
    std::map<std::string, int> counts; // sorted by character codes
    for (const auto& key : findKeys(namespaceName, container)) {
        ++counts[key];
    }
    std::string duplicated;
    for (const auto& [key, count] : counts) {
        if (count > 1) {
            duplicated += (duplicated.empty() ? "" : ", ") + key;
        }
    }
    if (duplicated.empty()) {
        return {};
    }
    return {LintError(LintError::LintLevel::WARNING,
                      "Duplicated environment variables (container=" +
                          JsonMembers::text(container, "name") + "): [" + duplicated + "]")};
}

// Returns every name with its repeats kept, since validateContainer() counts them. LOG_LEVEL in
// env and again in the data of an imported ConfigMap appears twice and is thus a duplicate.
std::vector<std::string> DuplicateEnvVar::findKeys(const std::string& namespaceName,
                                                   const json::Json& container) {
    std::vector<std::string> keys;
    if (const json::Json* env = JsonMembers::array(container, "env")) {
        for (const auto& entry : *env) {
            std::string key = JsonMembers::text(JsonMembers::asObject(entry, "env entry"), "name");
            // Blank names are left out, so two entries without a usable name do not count as
            // duplicates of each other.
            if (!util::text::isBlank(key)) {
                keys.push_back(key);
            }
        }
    }
    const json::Json* envFrom = JsonMembers::array(container, "envFrom");
    if (!envFrom) {
        return keys;
    }
    for (const auto& entry : *envFrom) {
        const json::Json* reference =
            JsonMembers::object(JsonMembers::asObject(entry, "envFrom entry"), "configMapRef");
        if (!reference) {
            continue; // a Secret, for instance
        }
        // The ConfigMap is looked up in the workload's own namespace, as a configMapRef carries no
        // namespace.
        std::string key = namespaceName + ":" + JsonMembers::text(*reference, "name");
        auto configMap = configMaps_.find(key);
        if (!configMap) {
            // An unknown ConfigMap adds no keys and is only logged; the remaining entries are
            // still read.
            lazyLogger()->warning(
                [&] { return "ConfigMap '" + key + "' was not part of the deployment, ignoring"; });
            continue;
        }
        try {
            if (const json::Json* data = JsonMembers::object(configMap->json(), "data")) {
                for (auto it = data->begin(); it != data->end(); ++it) {
                    if (!util::text::isBlank(it.key())) {
                        keys.push_back(it.key());
                    }
                }
            }
        } catch (...) {
            // Names the ConfigMap as the source of the failure, as its content and not the
            // workload's was being read.
            std::rethrow_exception(failureIn(name(), *configMap, std::current_exception()));
        }
    }
    return keys;
}

} // namespace kelpforge::core::command::impl::lint::builtin
