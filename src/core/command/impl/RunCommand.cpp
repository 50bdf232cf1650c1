/*
 * Walks the selected alveoli, prints each prepared object as JSON on standard output, and ends
 * with a check of the kinds found. execute() hands the option fields and a fresh cache to the
 * first doExecute(), which finds the roots, applies the exclusions and calls the second
 * doExecute() for each root. The descriptor callbacks of all roots feed one shared Objects
 * collector. After the walks doRun() gets a snapshot of it, and since doRun() always throws, the
 * returned future cannot succeed.
 */
#include "core/command/impl/RunCommand.hpp"

#include "core/json/JsonProducer.hpp"
#include "core/json/JsonProvider.hpp"
#include "core/kube/KubeClient.hpp"
#include "core/kube/SecretMasker.hpp"
#include "core/lang/CompletionFutures.hpp"
#include "logging/ConsoleStream.hpp"
#include "logging/TavoroLoggers.hpp"

#include <array>
#include <map>
#include <utility>

namespace kelpforge::core::command::impl {

using service::alveolus::AlveolusHandler;

void RunCommand::Objects::add(const json::Json& object) {
    std::lock_guard guard(lock_);
    objects_.push_back(object);
}

// Returns a copy made while the lock is held, so the kind check can iterate without the lock and
// without seeing later additions.
std::vector<json::Json> RunCommand::Objects::snapshot() const {
    std::lock_guard guard(lock_);
    return objects_;
}

RunCommand::RunCommand(service::Registry& registry)
    : Identified(registry), kube_(registry), archives_(registry), jsonProducer_(registry),
      log_(logging::TavoroLoggers::getLogger(kClassName)) {}

const configuration::OptionTable<RunCommand>& RunCommand::options() {
    using configuration::option;
    // Built once, on the first call, and shared by every instance, since the entries hold pointers
    // to members and not to one object's fields. Each default text repeats the field's initialiser
    // in the header, as "60000" does for 60000, so change both together.
    static const configuration::OptionTable<RunCommand> table{
        kClassName,
        {option(&RunCommand::alveolus_, "alveolus", "kelpforge.run.alveolus", "auto",
                "Alveolus name to run. When set to `auto`, it will run all manifests found in the "
                "classpath. If you set manifest option, alveolus is set to `auto` and there is a "
                "single alveolus in it, this will default to it instead of using classpath "
                "deployment."),
         option(&RunCommand::manifest_, "manifest", "kelpforge.run.manifest", "skip",
                "Manifest to load to start to run (a file path or inline). This optional setting "
                "mainly enables to use dependencies easily. Ignored if set to `skip`."),
         option(&RunCommand::from_, "from", "kelpforge.run.from", "auto",
                "Root dependency to download to get the manifest. If set to `auto` it is assumed "
                "to be present in current classpath."),
         option(&RunCommand::excludedDescriptors_, "excludedDescriptors",
                "kelpforge.run.excludedDescriptors", "none",
                "Enables to exclude descriptors from the command line. `none` to ignore. Value "
                "is comma separated. Note that using this setting, location is set to `*` so "
                "only the name is matched."),
         option(&RunCommand::excludedLocations_, "excludedLocations",
                "kelpforge.run.excludedLocations", "none",
                "Enables to exclude locations (descriptor is set to `*`) from the command line. "
                "`none` to ignore. Value is comma separated."),
         option(&RunCommand::useChainInsteadOfAll_, "useChainInsteadOfAll",
                "kelpforge.run.useChainInsteadOfAll", "false",
                "If `true`, each root alveolus is visited after the previous one instead of "
                "concurrently."),
         option(&RunCommand::descriptorAwaitTimeout_, "descriptorAwaitTimeout",
                "kelpforge.run.descriptorAwaitTimeout", "60000",
                "For descriptors with `await` = `true` the max duration the test can last "
                "(nothing is awaited by this command).")}};
    return table;
}

lang::Future<lang::Unit> RunCommand::execute() {
    // The objects go to standard output for a pipe to read; the walk's lines must not.
    logging::ConsoleStream::reserveStandardOutputForData();
    return doExecute(from_, manifest_, alveolus_, archives_->newCache());
}

lang::Future<lang::Unit> RunCommand::doExecute(const std::string& from, const std::string& manifest,
                                               const std::string& alveolus,
                                               const std::shared_ptr<Cache>& cache) {
    // Held by shared pointer because the callbacks and the final step may run after this method
    // has returned.
    auto objects = std::make_shared<Objects>();
    auto json = jsonProducer_->jsonProvider();
    auto handler = visitor_.get();
    // The lambda copies the exclusion texts and the chain flag but keeps a raw pointer to this
    // command, so the command must outlive the returned future.
    return handler->findRootAlveoli(from, manifest, alveolus)
        .compose([this, cache, objects, excludedLocations = excludedLocations_,
                  excludedDescriptors = excludedDescriptors_,
                  chain = useChainInsteadOfAll_](const std::vector<ManifestAndAlveolus>& found) {
            std::vector<ManifestAndAlveolus> roots;
            roots.reserve(found.size());
            for (const auto& root : found) {
                roots.push_back(root.exclude(excludedLocations, excludedDescriptors));
            }
            auto visit = [this, cache, objects](const ManifestAndAlveolus& root) {
                return lang::CompletionFutures::handled(
                    [&] { return doExecute(cache, root, objects); });
            };
            if (chain) {
                std::vector<lang::CompletionFutures::Step> steps;
                steps.reserve(roots.size());
                for (const auto& root : roots) {
                    // A step only describes a walk, which begins when the chain calls it. The root
                    // is captured by value because the local vector is gone by the time a later
                    // step runs.
                    steps.emplace_back([visit, root] { return visit(root); });
                }
                return lang::CompletionFutures::chain(std::move(steps), true).then([](const bool&) {
                    return lang::Unit{};
                });
            }
            std::vector<lang::Future<lang::Unit>> walks;
            walks.reserve(roots.size());
            // Here the loop itself starts the walks: with three roots, three have been started
            // before any result is combined.
            for (const auto& root : roots) {
                walks.push_back(visit(root));
            }
            // The count is dropped for Unit so that both branches return the same future type,
            // which the lambda's deduced return type requires.
            return lang::CompletionFutures::all(walks, lang::collectors::counting<lang::Unit>(),
                                                true)
                .then([](const int64_t&) { return lang::Unit{}; });
        })
        .then([objects, json](const lang::Unit&) { doRun(objects->snapshot(), *json); });
}

lang::Future<lang::Unit> RunCommand::doExecute(const std::shared_ptr<Cache>& cache,
                                               const ManifestAndAlveolus& root,
                                               const std::shared_ptr<Objects>& objects) {
    auto kube = kube_.get();
    auto json = jsonProducer_->jsonProvider();
    // The captures are copies because the handler may call this after the enclosing method has
    // returned.
    AlveolusHandler::DescriptorCallback onDescriptor =
        [kube, json, objects](const AlveolusHandler::AlveolusContext&,
                              const AlveolusHandler::LoadedDescriptor& descriptor) {
            return lang::CompletionFutures::handled([&] {
                return kube
                    ->forDescriptor("Running", descriptor.getContent(), descriptor.getExtension(),
                                    [&](const json::Json& object) {
                                        // Adding and printing are separate steps with no common
                                        // lock, so under concurrent callbacks the printed order
                                        // can differ from the order kept in Objects.
                                        objects->add(object);
                                        logging::ConsoleStream::standardOutput().write(
                                            json->write(object) + "\n");
                                        return lang::Future<lang::Unit>::completed(lang::Unit{});
                                    })
                    .then([](const std::vector<lang::Unit>&) { return lang::Unit{}; });
            });
        };
    // Hands back a future that is already complete, so a descriptor marked for awaiting holds
    // nothing up.
    AlveolusHandler::Awaiter awaiter = [](const AlveolusHandler::LoadedDescriptor&) {
        return lang::Future<lang::Unit>::completed(lang::Unit{});
    };
    return visitor_->executeOnceOnAlveolus("Running", root.getManifest(), root.getAlveolus(), {},
                                           onDescriptor, cache, awaiter, "ran",
                                           root.isFromDownloadedBundle());
}

// Works in three passes: group the objects by kind, strike out the known kinds, then report what
// is left. The map holds pointers into the caller's vector, which must stay unchanged until the
// throw.
void RunCommand::doRun(const std::vector<json::Json>& objects, const json::JsonProvider& json) {
    // Kinds in name order, so the message reads the same on every run.
    std::map<std::string, std::vector<const json::Json*>> byKind;
    for (const auto& object : objects) {
        // The key is looked up only after both checks. A value that is no object, or lacks the
        // key, leaves a null pointer and ends in the same error as a kind that is not text.
        const json::Json* kind =
            object.is_object() && object.contains("kind") ? &object["kind"] : nullptr;
        if (kind == nullptr || !kind->is_string()) {
            throw util::InvalidArgumentError(
                "Object without a text kind: " +
                json.write(kube::SecretMasker::maskDescriptors(object)));
        }
        byKind[kind->get<std::string>()].push_back(&object);
    }
    static const std::array<const char*, 7> known{
        "ConfigMap",        "Deployment",           "CronJob", "Job", "Service",
        "PersistentVolume", "PersistentVolumeClaim"};
    for (const char* kind : known) {
        byKind.erase(kind);
    }
    // The map is also empty when there were no objects at all, so a walk that found nothing
    // reports this same error.
    if (byKind.empty()) {
        throw UnsupportedOperationError("not yet implemented");
    }
    // For one ConfigMap, two Secrets s1 and s2 and one Ingress i, the ConfigMap is already erased
    // and the loop builds "Ingress=[i], Secret=[s1, s2]", with a comma only before second and
    // later entries.
    std::string groups;
    for (const auto& [kind, members] : byKind) {
        std::string list;
        for (const auto* object : members) {
            list += list.empty() ? "" : ", ";
            // The message reaches standard error: a Secret's values stay out of it.
            list += json.write(kube::SecretMasker::maskDescriptors(*object));
        }
        groups += (groups.empty() ? "" : ", ") + kind + "=[" + list + "]";
    }
    throw util::InvalidStateError("Run command is only able to handle ConfigMap and Deployment: {" +
                                  groups + "}");
}

} // namespace kelpforge::core::command::impl
