#pragma once

#include "core/command/Identified.hpp"
#include "core/command/impl/BaseLabelEnricherCommand.hpp"
#include "core/configuration/Option.hpp"
#include "core/json/Record.hpp"
#include "core/lang/Future.hpp"
#include "core/service/Lazy.hpp"
#include "core/service/alveolus/AlveolusHandler.hpp"
#include "core/service/recipe/ArchiveReader.hpp"
#include "core/util/Errors.hpp"
#include "logging/TavoroLogger.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::core::json {
class JsonProducer;
class JsonProvider;
} // namespace kelpforge::core::json
namespace kelpforge::core::kube {
class KubeClient;
}

namespace kelpforge::core::command::impl {

// An operation the program does not offer (yet).
class UnsupportedOperationError : public util::KelpforgeError {
public:
    explicit UnsupportedOperationError(const std::string& message) : KelpforgeError(message) {}
    const char* typeName() const noexcept override {
        return "kelpforge::core::command::impl::UnsupportedOperationError";
    }
};

// Hidden: visits alveoli as `apply` does, prints every prepared object on standard output, then
// checks that each kind is one it could run on the host. Running is not there yet, so it always
// fails: with the kinds it cannot handle, or with "not yet implemented".
class RunCommand : public Identified<RunCommand, BaseLabelEnricherCommand> {
public:
    static constexpr const char* kClassName = "io.tavoro.kelpforge.core.command.impl.RunCommand";

    static constexpr std::string_view kName = "run";
    static constexpr std::string_view kDescription =
        "Tries to run the recipe as plain forks on the host. In this mode, Kelpforge is used as "
        "the orchestrator. It is highly recommended to only do that with application matching "
        "the `kelpforge` command environment.";
    static constexpr bool kHidden = true;

    using Cache = service::recipe::ArchiveReader::Cache;
    using ManifestAndAlveolus = service::alveolus::AlveolusHandler::ManifestAndAlveolus;

    // Every prepared object of the run, in the order the callbacks ran.
    class Objects {
    public:
        void add(const json::Json& object);
        std::vector<json::Json> snapshot() const;

    private:
        mutable std::mutex lock_; // guards objects_; callbacks of one walk run on several threads
        std::vector<json::Json> objects_;
    };

    explicit RunCommand(service::Registry& registry);

    static const configuration::OptionTable<RunCommand>& options();

    lang::Future<lang::Unit> execute() override;

    lang::Future<lang::Unit> doExecute(const std::string& from, const std::string& manifest,
                                       const std::string& alveolus,
                                       const std::shared_ptr<Cache>& cache);
    lang::Future<lang::Unit> doExecute(const std::shared_ptr<Cache>& cache,
                                       const ManifestAndAlveolus& root,
                                       const std::shared_ptr<Objects>& objects);
    // The kind check; never returns. InvalidStateError listing the kinds it cannot handle (a
    // Secret's values masked), else UnsupportedOperationError "not yet implemented";
    // InvalidArgumentError for an object without a text `kind`.
    [[noreturn]] static void doRun(const std::vector<json::Json>& objects,
                                   const json::JsonProvider& json);

private:
    service::Lazy<kube::KubeClient> kube_;
    service::Lazy<service::recipe::ArchiveReader> archives_;
    service::Lazy<json::JsonProducer> jsonProducer_;
    std::shared_ptr<logging::TavoroLogger> log_;

    std::string alveolus_ = "auto";
    std::string manifest_ = "skip";
    std::string from_ = "auto";
    std::string excludedDescriptors_ = "none";
    std::string excludedLocations_ = "none";
    bool useChainInsteadOfAll_ = false;
    int64_t descriptorAwaitTimeout_ = 60000;
};

} // namespace kelpforge::core::command::impl
