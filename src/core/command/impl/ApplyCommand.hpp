#pragma once

#include "core/command/Identified.hpp"
#include "core/command/impl/BaseLabelEnricherCommand.hpp"
#include "core/configuration/Option.hpp"
#include "core/lang/Future.hpp"
#include "core/service/Lazy.hpp"
#include "core/service/alveolus/AlveolusHandler.hpp"
#include "core/service/recipe/ArchiveReader.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelpforge::core::kube {
class KubeClient;
}
namespace kelpforge::core::service {
class Scheduler;
}
namespace kelpforge::core::service::alveolus {
class ConditionAwaiter;
}

namespace kelpforge::core::command::impl {

// The tool's main road: finds the root alveoli, walks each with its dependencies, applies every
// prepared descriptor with the root's labels and awaits what the descriptors declare.
class ApplyCommand : public Identified<ApplyCommand, BaseLabelEnricherCommand> {
public:
    static constexpr const char* kClassName = "io.tavoro.kelpforge.core.command.impl.ApplyCommand";

    static constexpr std::string_view kName = "apply";
    static constexpr std::string_view kDescription =
        "Apply/deploy a set of descriptors from a root one.";

    using Cache = service::recipe::ArchiveReader::Cache;
    using ManifestAndAlveolus = service::alveolus::AlveolusHandler::ManifestAndAlveolus;

    explicit ApplyCommand(service::Registry& registry);

    static const configuration::OptionTable<ApplyCommand>& options();

    lang::Future<lang::Unit> execute() override;

    // Every root the options name, walked at once (or one after the other when chained).
    lang::Future<lang::Unit> internalApply(const std::string& from, const std::string& manifest,
                                           const std::string& alveolus, bool injectTimestamp,
                                           bool injectKelpForgeMetadata,
                                           const std::shared_ptr<Cache>& cache);
    // The walk of one root with its labels: each descriptor applied, then awaited on "apply".
    lang::Future<lang::Unit> doApply(bool injectTimestamp, bool injectKelpForgeMetadata,
                                     const std::shared_ptr<Cache>& cache,
                                     const ManifestAndAlveolus& root);

private:
    service::Lazy<kube::KubeClient> kube_;
    service::Lazy<service::recipe::ArchiveReader> archives_;
    service::Lazy<service::alveolus::ConditionAwaiter> conditionAwaiter_;
    service::Lazy<service::Scheduler> scheduler_;

    std::string alveolus_ = "auto";
    std::string manifest_ = "skip";
    std::string from_ = "auto";
    std::string excludedDescriptors_ = "none";
    std::string excludedLocations_ = "none";
    bool injectTimestamp_ = true;
    bool injectKelpForgeMetadata_ = true;
    bool useChainInsteadOfAll_ = false;
    int64_t descriptorAwaitTimeout_ = 60000;
};

} // namespace kelpforge::core::command::impl
