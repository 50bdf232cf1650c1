/*
 * Runs a Helm conversion as a dry visit of the selected alveoli. The visit goes through the normal
 * descriptor traversal, but its callbacks deploy nothing; the chart comes from the events the spy
 * gathers meanwhile. Control passes from execute, which switches the spy on, to a first doExecute
 * that finds the roots and applies the exclusions, then to a second one run as a step per root,
 * and finally to doExport. The spy and the archive cache are shared by the whole run, and the
 * export has to come after the visits because it reads what they recorded.
 */
#include "core/command/impl/HelmCommand.hpp"

#include "core/kube/KubeClient.hpp"
#include "core/lang/CompletionFutures.hpp"
#include "core/service/Registry.hpp"
#include "core/service/recipe/ArchiveReader.hpp"
#include "logging/TavoroLoggers.hpp"

namespace kelpforge::core::command::impl {

using service::alveolus::AlveolusHandler;

// The services are held as Lazy handles on the registry, and the methods below reach them through
// get() or the arrow operator when a run needs them.
HelmCommand::HelmCommand(service::Registry& registry)
    : Identified(registry), kube_(registry), archives_(registry), spy_(registry),
      log_(logging::TavoroLoggers::getLogger(kClassName)) {}

// The table is a function-local static, built on the first call and then shared. It binds options
// through member pointers, so it holds no instance state. The textual defaults repeat the field
// initializers in the header, for example "auto" for alveolus_ and "skip" for manifest_, so change
// both together. The configuration key is not derived from the option name: chartName pairs with
// kelpforge.helm.chart.name.
const configuration::OptionTable<HelmCommand>& HelmCommand::options() {
    using configuration::option;
    static const configuration::OptionTable<HelmCommand> table{
        kClassName,
        {option(&HelmCommand::alveolus_, "alveolus", "kelpforge.helm.alveolus", "auto",
                "Alveolus name to deploy. When set to `auto`, it will deploy all manifests found "
                "in the classpath. If you set manifest option, alveolus is set to `auto` and there "
                "is a single alveolus in it, this will default to it instead of using classpath "
                "deployment."),
         option(&HelmCommand::manifest_, "manifest", "kelpforge.helm.manifest", "skip",
                "Manifest to load to start to deploy (a file path or inline). This optional "
                "setting mainly enables to use dependencies easily. Ignored if set to `skip`."),
         option(&HelmCommand::from_, "from", "kelpforge.helm.from", "auto",
                "Root dependency to download to get the manifest. If set to `auto` it is assumed "
                "to be present in current classpath."),
         option(&HelmCommand::excludedDescriptors_, "excludedDescriptors",
                "kelpforge.helm.excludedDescriptors", "none",
                "Enables to exclude descriptors from the command line. `none` to ignore. Value is "
                "comma separated. Note that using this setting, location is set to `*` so only "
                "the name is matched."),
         option(&HelmCommand::excludedLocations_, "excludedLocations",
                "kelpforge.helm.excludedLocations", "none",
                "Enables to exclude locations (descriptor is set to `*`) from the command line. "
                "`none` to ignore. Value is comma separated."),
         option(&HelmCommand::output_, "output", "kelpforge.helm.output", "none",
                "Where to create helm chart."),
         option(&HelmCommand::chartName_, "chartName", "kelpforge.helm.chart.name", "auto",
                "Helm chart name, if `auto` it will be the alveolus name if a single one is "
                "selected else it is `alveolus`."),
         option(&HelmCommand::chartDescription_, "chartDescription",
                "kelpforge.helm.chart.description", "<unset>", "Helm chart description."),
         option(&HelmCommand::chartVersion_, "chartVersion", "kelpforge.helm.chart.version",
                "<unset>", "Helm chart version."),
         option(&HelmCommand::chartAppVersion_, "chartAppVersion",
                "kelpforge.helm.chart.appVersion", "<unset>", "Helm chart app version."),
         option(&HelmCommand::dropSnapshot_, "chartDropSnapshot",
                "kelpforge.helm.chart.dropSnapshot", "true",
                "Should `-SNAPSHOT` be removed from the version if present."),
         option(&HelmCommand::placeholderDescriptions_, "placeholderDescriptions",
                "kelpforge.helm.placeholderDescriptions", "true",
                "An optional file path to a properties file where the keys are placeholders and "
                "the value some description to inject in `values.yaml`.")}};
    return table;
}

lang::Future<lang::Unit> HelmCommand::execute() {
    auto spy = spy_.get();
    // The earlier state is remembered instead of assuming false, so a run started while the spy
    // was already active leaves it active.
    bool wasActive = spy->isActive();
    spy->setActive(true);
    auto cache = archives_->newCache();
    // The lambda borrows the local cache by reference, so it must run before execute returns;
    // doExecute then copies the shared pointer into its own continuations.
    return lang::CompletionFutures::handled(
               [&] { return doExecute(from_, manifest_, alveolus_, cache); })
        .whenComplete([spy, wasActive](const lang::Unit*, const std::exception_ptr&) {
            // Runs on success and on failure alike, and after doExport, which is part of the
            // future being observed.
            spy->setActive(wasActive);
        });
}

lang::Future<lang::Unit>
HelmCommand::doExecute(const std::string& from, const std::string& manifest,
                       const std::string& alveolus,
                       const std::shared_ptr<AlveolusHandler::Cache>& cache) {
    // Shared between two continuations: the first fills it with the filtered alveoli, the last
    // hands it to doExport.
    auto alveoli = std::make_shared<std::vector<Manifest::Alveolus>>();
    // The continuations hold the command: an interrupted run drops it before the visit ends.
    auto self = shared_from_this();
    return visitor_->findRootAlveoli(from, manifest, alveolus)
        .compose(
            [self, cache, alveoli](const std::vector<AlveolusHandler::ManifestAndAlveolus>& found) {
                // Kept on the heap because the steps refer to its elements by index and may run
                // after this continuation, and its found argument, are gone.
                auto roots = std::make_shared<std::vector<AlveolusHandler::ManifestAndAlveolus>>();
                for (const auto& root : found) {
                    roots->push_back(
                        root.exclude(self->excludedLocations_, self->excludedDescriptors_));
                    // Taken from the filtered root, not from the one found, so the export sees the
                    // same exclusions as the visit.
                    alveoli->push_back(roots->back().getAlveolus());
                }
                std::vector<lang::CompletionFutures::Step> steps;
                steps.reserve(roots->size());
                for (size_t i = 0; i < roots->size(); ++i) {
                    // Each step only captures what it needs, and the visit starts when the step is
                    // called. Two roots give steps with i = 0 and i = 1; no root gives an empty
                    // list.
                    steps.emplace_back(
                        [self, cache, roots, i] { return self->doExecute(cache, (*roots)[i]); });
                }
                // The export hangs on the chain's future, so it is skipped if that future fails.
                // The boolean result is ignored.
                return lang::CompletionFutures::chain(std::move(steps), true)
                    .then([self, alveoli](const bool&) { self->doExport(*alveoli); });
            });
}

lang::Future<lang::Unit>
HelmCommand::doExecute(const std::shared_ptr<AlveolusHandler::Cache>& cache,
                       const AlveolusHandler::ManifestAndAlveolus& root) {
    // A copy: the manifest the archive cache holds stays as it was read.
    Manifest::Alveolus alveolus = root.getAlveolus();
    // Set on the local copy only, so the alveoli already collected for doExport keep their own
    // setting.
    alveolus.setChainDependencies(true);
    auto spy = spy_.get();
    auto kube = kube_.get();
    AlveolusHandler::DescriptorCallback onDescriptor =
        [spy, kube](const AlveolusHandler::AlveolusContext&,
                    const AlveolusHandler::LoadedDescriptor& descriptor) {
            // The preparation is over on this thread: its keys hide nothing from now on.
            spy->clearIgnoredKeys();
            // Goes through the client's usual descriptor handling with a callback that does
            // nothing, then folds the list of results into the single Unit the visitor expects.
            return kube
                ->forDescriptor("Visiting", descriptor.getContent(), descriptor.getExtension(),
                                [](const json::Json&) {
                                    return lang::Future<lang::Unit>::completed(lang::Unit{});
                                })
                .then([](const std::vector<lang::Unit>&) { return lang::Unit{}; });
        };
    // Nothing was deployed, so there is nothing to wait for and the future is already complete.
    // The keys are cleared here too because they are kept per thread, and this may run on another
    // thread than the descriptor callback.
    AlveolusHandler::Awaiter awaiter = [spy](const AlveolusHandler::LoadedDescriptor&) {
        spy->clearIgnoredKeys();
        return lang::Future<lang::Unit>::completed(lang::Unit{});
    };
    // Passes the modified copy, not root.getAlveolus(), otherwise the chaining flag set above
    // would be lost.
    return visitor_->executeOnceOnAlveolus(std::string("Visiting"), root.getManifest(), alveolus,
                                           {}, onDescriptor, cache, awaiter, "visited",
                                           root.isFromDownloadedBundle());
}

} // namespace kelpforge::core::command::impl
