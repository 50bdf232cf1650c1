#pragma once

#include "core/command/Executable.hpp"
#include "core/command/Identified.hpp"
#include "core/configuration/Option.hpp"
#include "core/descriptor/Manifest.hpp"
#include "core/lang/Future.hpp"
#include "core/service/Lazy.hpp"
#include "core/service/alveolus/AlveolusHandler.hpp"
#include "core/service/recipe/ArchiveReader.hpp"
#include "logging/TavoroLogger.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// Removes what the root alveoli describe: the walk only collects the prepared descriptors, then
// they are deleted one after the other in reverse order (an alveolus's own objects before its
// dependencies'), and optionally re-checked until all are gone.
class DeleteCommand : public Identified<DeleteCommand, CompletingExecutable> {
public:
    static constexpr const char* kClassName = "io.tavoro.kelpforge.core.command.impl.DeleteCommand";

    static constexpr std::string_view kName = "delete";
    static constexpr std::string_view kDescription =
        "Delete an alveolus deployment by deleting all related descriptors.\n"
        "// end of short description\n"
        "`kelpforge.delete.propagationPolicy` can be set in descriptor(s) metadata to force "
        "default CLI behavior for this descriptor.";

    using Cache = service::recipe::ArchiveReader::Cache;
    using LoadedDescriptor = service::alveolus::AlveolusHandler::LoadedDescriptor;
    using Descriptors = std::shared_ptr<const std::vector<LoadedDescriptor>>;
    using Clock = std::chrono::steady_clock;

    explicit DeleteCommand(service::Registry& registry);

    static const configuration::OptionTable<DeleteCommand>& options();

    lang::Future<lang::Unit> execute() override;
    std::vector<std::string> complete(const std::map<std::string, std::string>& options,
                                      const std::string& optionName) override;

    // Every root the options name, deleted at once; failures of all roots reported together.
    lang::Future<lang::Unit> internalDelete(const std::string& from, const std::string& manifest,
                                            const std::string& alveolus,
                                            const std::string& gracePeriodSeconds,
                                            const std::string& awaitTimeout,
                                            const std::shared_ptr<Cache>& cache);
    // Deletes one alveolus tree: `gracePeriodSeconds` "<unset>" or a decimal integer; `awaitMs`
    // below 1 means no re-check. A deletion the cluster refuses (neither 2xx nor 404) fails it.
    // A root from a downloaded bundle marks its whole tree, as apply's walk does.
    lang::Future<lang::Unit> doDelete(const std::shared_ptr<Cache>& cache,
                                      const descriptor::Manifest& manifest,
                                      const descriptor::Manifest::Alveolus& alveolus,
                                      const std::string& gracePeriodSeconds, int32_t awaitMs,
                                      bool rootFromDownloadedBundle = false);
    // True once no object of the list exists any more; re-checks every interval until the
    // deadline, then fails with "Deletion didn't complete in ...".
    lang::Future<bool> testIfDeletedOrAwait(const Descriptors& descriptors,
                                            Clock::time_point deadline, int32_t awaitMs);

    // The pause between two re-checks (5 s); tests shorten it.
    void setRecheckInterval(std::chrono::milliseconds interval) { recheckInterval_ = interval; }

private:
    service::Lazy<service::alveolus::AlveolusHandler> visitor_;
    service::Lazy<service::recipe::ArchiveReader> archives_;
    service::Lazy<kube::KubeClient> kube_;
    service::Lazy<service::alveolus::ConditionAwaiter> conditionAwaiter_;
    service::Lazy<service::Scheduler> scheduler_;
    std::shared_ptr<logging::TavoroLogger> log_;

    std::string alveolus_ = "auto";
    std::string manifest_ = "skip";
    std::string from_ = "auto";
    std::string excludedDescriptors_ = "none";
    std::string excludedLocations_ = "none";
    std::string gracePeriodSeconds_ = "<unset>";
    std::string awaitTimeout_ = "<unset>";
    int64_t descriptorAwaitTimeout_ = 60000;
    std::chrono::milliseconds recheckInterval_{5000};
};

} // namespace kelpforge::core::command::impl
