#pragma once

#include "core/command/impl/lint/builtin/CheckValue.hpp"

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::core::command::impl::lint::builtin {

// A rule that judges every container of a workload's pod spec, one at a time. A missing or
// malformed pod spec (or containers list) gives no finding; a failure while one container is
// judged fails the rule's result for the document.
class ContainerValueValidator : public CheckValue {
public:
    // The kinds that run containers, and where each keeps its pod spec; made on first use, so
    // that runs which lint nothing do not build them.
    static const std::set<std::string>&
    RUNNABLE_TYPES(); // NOLINT(readability-identifier-naming): the rules' own name
    static const std::map<std::string, std::string>&
    RUNNABLE_CONTAINERS_POINTERS(); // NOLINT(readability-identifier-naming): the rules' own name

    // A new table of the pod-spec pointer of each of the kinds, followed by the suffix; it views
    // the kind texts and the suffix: both outlive it.
    static SharedPointers podSpecTable(const std::set<std::string>& kinds,
                                       std::string_view suffix = "");
    // RUNNABLE_TYPES and the table of their pod-spec pointers followed by the suffix, each made
    // once for the whole program and shared by every rule that asks.
    static const Kinds& runnableKinds();
    static SharedPointers runnablePodSpecTable(std::string_view suffix = "");
    // The pod spec of a Deployment, made once.
    static const SharedPointers& deploymentPodSpecTable();

    ContainerValueValidator();
    // A subset of the runnable kinds with its pod-spec table, both shared.
    ContainerValueValidator(Kinds kinds, SharedPointers pointers);

    using CheckValue::validate;

protected:
    std::vector<LintError> doValidate(const LintableDescriptor& descriptor,
                                      const json::Json& value) final;
    bool ignoreError(const LintableDescriptor& descriptor) const final {
        (void)descriptor;
        return true;
    }

    virtual bool supportsInitContainers() const { return false; }
    // The findings for one container (a JSON object).
    virtual std::vector<LintError> validate(const json::Json& container,
                                            const LintableDescriptor& descriptor) = 0;
};

} // namespace kelpforge::core::command::impl::lint::builtin
