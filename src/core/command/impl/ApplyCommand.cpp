#include "core/command/impl/ApplyCommand.hpp"

#include "core/kube/KubeClient.hpp"
#include "core/lang/CompletionFutures.hpp"
#include "core/service/Scheduler.hpp"
#include "core/service/alveolus/ConditionAwaiter.hpp"

#include <utility>
#include <vector>

namespace kelpforge::core::command::impl {

using service::alveolus::AlveolusHandler;

ApplyCommand::ApplyCommand(service::Registry& registry)
    : Identified(registry), kube_(registry), archives_(registry), conditionAwaiter_(registry),
      scheduler_(registry) {}

const configuration::OptionTable<ApplyCommand>& ApplyCommand::options() {
    using configuration::option;
    static const configuration::OptionTable<ApplyCommand> table{
        kClassName,
        {option(&ApplyCommand::alveolus_, "alveolus", "kelpforge.apply.alveolus", "auto",
                "Alveolus name to deploy. When set to `auto`, it will deploy all manifests found "
                "in the classpath. If you set manifest option, alveolus is set to `auto` and "
                "there is a single alveolus in it, this will default to it instead of using "
                "classpath deployment."),
         option(&ApplyCommand::manifest_, "manifest", "kelpforge.apply.manifest", "skip",
                "Manifest to load to start to deploy (a file path or inline). This optional "
                "setting mainly enables to use dependencies easily. Ignored if set to `skip`."),
         option(&ApplyCommand::from_, "from", "kelpforge.apply.from", "auto",
                "Root dependency to download to get the manifest. If set to `auto` it is assumed "
                "to be present in current classpath."),
         option(&ApplyCommand::excludedDescriptors_, "excludedDescriptors",
                "kelpforge.apply.excludedDescriptors", "none",
                "Enables to exclude descriptors from the command line. `none` to ignore. Value "
                "is comma separated. Note that using this setting, location is set to `*` so "
                "only the name is matched."),
         option(&ApplyCommand::excludedLocations_, "excludedLocations",
                "kelpforge.apply.excludedLocations", "none",
                "Enables to exclude locations (descriptor is set to `*`) from the command line. "
                "`none` to ignore. Value is comma separated."),
         option(&ApplyCommand::injectTimestamp_, "injectTimestamp",
                "kelpforge.apply.injectTimestamp", "true",
                "If `true`, a `kelpforge.timestamp` label will be injected into the descriptors "
                "with current date before applying the descriptor."),
         option(&ApplyCommand::injectKelpForgeMetadata_, "injectKelpForgeMetadata",
                "kelpforge.apply.injectKelpForgeMetadata", "true",
                "If `true`, `kelpforge.*` labels will be injected into the descriptors. This is "
                "required for rollback command to work."),
         option(&ApplyCommand::useChainInsteadOfAll_, "useChainInsteadOfAll",
                "kelpforge.apply.useChainInsteadOfAll", "false",
                "If `true`, each descriptor installation awaits previous ones instead of being "
                "concurrent. Enable an easier debugging for errors."),
         option(&ApplyCommand::descriptorAwaitTimeout_, "descriptorAwaitTimeout",
                "kelpforge.apply.descriptorAwaitTimeout", "60000",
                "For descriptors with `await` = `true` the max duration the test can last.")}};
    return table;
}

lang::Future<lang::Unit> ApplyCommand::execute() {
    return internalApply(from_, manifest_, alveolus_, injectTimestamp_, injectKelpForgeMetadata_,
                         archives_->newCache());
}

lang::Future<lang::Unit>
ApplyCommand::internalApply(const std::string& from, const std::string& manifest,
                            const std::string& alveolus, bool injectTimestamp,
                            bool injectKelpForgeMetadata, const std::shared_ptr<Cache>& cache) {
    return visitor_->findRootAlveoli(from, manifest, alveolus)
        .compose([this, injectTimestamp, injectKelpForgeMetadata, cache,
                  excludedLocations = excludedLocations_,
                  excludedDescriptors = excludedDescriptors_,
                  chained = useChainInsteadOfAll_](const std::vector<ManifestAndAlveolus>& found) {
            std::vector<ManifestAndAlveolus> roots;
            roots.reserve(found.size());
            for (const auto& root : found) {
                roots.push_back(root.exclude(excludedLocations, excludedDescriptors));
            }
            if (chained) {
                std::vector<lang::CompletionFutures::Step> steps;
                steps.reserve(roots.size());
                for (const auto& root : roots) {
                    // Labels are made when the step starts, so each root gets its own time.
                    steps.emplace_back(
                        [this, injectTimestamp, injectKelpForgeMetadata, cache, root] {
                            return doApply(injectTimestamp, injectKelpForgeMetadata, cache, root);
                        });
                }
                return lang::CompletionFutures::chain(std::move(steps), true).then([](bool) {
                    return lang::Unit{};
                });
            }
            std::vector<lang::Future<lang::Unit>> walks;
            walks.reserve(roots.size());
            for (const auto& root : roots) {
                walks.push_back(lang::CompletionFutures::handled([&] {
                    return doApply(injectTimestamp, injectKelpForgeMetadata, cache, root);
                }));
            }
            return lang::CompletionFutures::all(walks, lang::collectors::counting<lang::Unit>(),
                                                true)
                .then([](int64_t) { return lang::Unit{}; });
        });
}

lang::Future<lang::Unit> ApplyCommand::doApply(bool injectTimestamp, bool injectKelpForgeMetadata,
                                               const std::shared_ptr<Cache>& cache,
                                               const ManifestAndAlveolus& root) {
    return lang::CompletionFutures::handled([&] {
        // Made once, before the walk, and only read afterwards (possibly by several threads).
        auto labels = std::make_shared<const std::map<std::string, std::string>>(
            createLabels(root.getAlveolus(), injectTimestamp, injectKelpForgeMetadata));
        auto kube = kube_.get();
        auto awaiter = conditionAwaiter_.get();
        auto scheduler = scheduler_->scheduledExecutorService();
        int64_t timeout = descriptorAwaitTimeout_;
        AlveolusHandler::DescriptorCallback apply =
            [kube, labels](const AlveolusHandler::AlveolusContext&,
                           const AlveolusHandler::LoadedDescriptor& descriptor) {
                return kube->applyWithoutAnswers(descriptor.getContent(), descriptor.getExtension(),
                                                 *labels);
            };
        AlveolusHandler::Awaiter await = [awaiter, scheduler,
                                          timeout](const AlveolusHandler::LoadedDescriptor& d) {
            return awaiter->await("apply", d, scheduler, timeout);
        };
        return visitor_->executeOnceOnAlveolus(
            std::string("Deploying"), root.getManifest(), root.getAlveolus(), nullptr,
            std::move(apply), cache, std::move(await), "deployed", root.isFromDownloadedBundle());
    });
}

} // namespace kelpforge::core::command::impl
