/*
 * Renders the descriptors of a recipe and sends the resulting objects to the log, to standard
 * output, to a folder or to a single file. A run looks up the root alveoli, applies the exclusions
 * and walks the roots either together or one after the other. During a walk each descriptor is
 * split into objects, which get the labels of their root and go to one Output shared by the whole
 * run. That Output may be reached from concurrent walks, so its lock guards the gathered texts and
 * the folder. Its finish step must follow the walks, because the single file is written there.
 */
#include "core/command/impl/ProcessCommand.hpp"

#include "core/configuration/Conversions.hpp"
#include "core/configuration/Unset.hpp"
#include "core/io/OutputFiles.hpp"
#include "core/json/JsonProducer.hpp"
#include "core/json/JsonProvider.hpp"
#include "core/kube/KubeClient.hpp"
#include "core/kube/SecretMasker.hpp"
#include "core/lang/CompletionFutures.hpp"
#include "core/service/alveolus/AlveolusHandler.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"
#include "logging/ConsoleStream.hpp"
#include "logging/TavoroLoggers.hpp"

#include <utility>

namespace kelpforge::core::command::impl {

namespace fs = std::filesystem;
using service::alveolus::AlveolusHandler;

// Settles the mode once for the whole run. The path is set for Concat and Files alone, so just
// those branches may dereference it. `concat` has no effect when the output is unset or standard
// output.
ProcessCommand::Output::Output(const std::string& output, bool concat,
                               std::shared_ptr<json::JsonProvider> json,
                               std::shared_ptr<logging::TavoroLogger> log)
    : json_(std::move(json)), log_(std::move(log)) {
    if (output != configuration::kUnset && output != kStdout) {
        path_ = fs::path(output);
        mode_ = concat ? Mode::Concat : Mode::Files;
    } else if (output == kStdout) {
        mode_ = Mode::Stdout;
    } else {
        mode_ = Mode::Log;
    }
}

void ProcessCommand::Output::accept(const std::string& descriptorName,
                                    const std::vector<json::Json>& objects) {
    switch (mode_) {
    case Mode::Log:
        for (const auto& object : objects) {
            // The log is no place for a Secret's values.
            log_->info([&] {
                return descriptorName + ":\n" +
                       format(*json_, kube::SecretMasker::maskDescriptors(object));
            });
        }
        return;
    case Mode::Stdout:
        for (const auto& object : objects) {
            // The object and its line break go out in one call, so that concurrent walks do not
            // come between a document and the end of its line.
            logging::ConsoleStream::standardOutput().write(json_->write(object) + "\n");
        }
        return;
    case Mode::Concat: {
        // Rendering happens before the lock is taken, so walks wait for each other just while
        // texts are moved. Adding them under one lock keeps the objects of a descriptor together;
        // descriptors follow each other in order of arrival.
        std::vector<std::string> rendered;
        rendered.reserve(objects.size());
        for (const auto& object : objects) {
            rendered.push_back(format(*json_, object));
        }
        std::lock_guard guard(lock_);
        for (auto& text : rendered) {
            joined_.push_back(std::move(text));
        }
        return;
    }
    case Mode::Files: {
        // Checked before anything is rendered or gathered: a refused name leaves no trace.
        fs::path target = resolveInside(*path_, descriptorName);
        std::vector<std::string> rendered;
        rendered.reserve(objects.size());
        for (const auto& object : objects) {
            rendered.push_back(format(*json_, object));
        }
        log_->info([&] { return "Dumping '" + target.string() + "'"; });
        std::lock_guard guard(lock_);
        // Keyed by the normalized target, so "a.yaml" and "./a.yaml" share an entry. Documents
        // pile up across calls: if one call brings one object and a later call for the same target
        // brings two, the second write holds three documents.
        auto& documents = byName_[target.lexically_normal().string()];
        documents.insert(documents.end(), rendered.begin(), rendered.end());
        // Created at the first accepted descriptor and under the lock, so concurrent walks share
        // one instance and a run without descriptors creates none.
        if (!folder_) {
            folder_ = std::make_unique<io::OutputFolder>(*path_);
        }
        // Passes the full text gathered for the target so far, not just the new part. The lock is
        // still held, as otherwise an older, shorter text could be written after a newer one. A
        // descriptor without objects gets here too and yields an empty text if nothing was
        // gathered before.
        folder_->write(target.lexically_relative(*path_), util::text::join(documents, kSeparator));
        return;
    }
    }
}

// Call it once the walks are done: objects accepted afterwards would miss the file. The other
// modes have already handed on their output in accept. In Concat mode the file is written even if
// nothing was gathered.
void ProcessCommand::Output::finish() {
    if (mode_ != Mode::Concat) {
        return;
    }
    std::string content;
    {
        // The inner scope releases the lock before the file is written.
        std::lock_guard guard(lock_);
        content = util::text::join(joined_, kSeparator);
    }
    io::OutputFiles::write(*path_, content);
}

ProcessCommand::ProcessCommand(service::Registry& registry)
    : Identified(registry), kube_(registry), archives_(registry), jsonProducer_(registry),
      log_(logging::TavoroLoggers::getLogger(kClassName)) {}

const configuration::OptionTable<ProcessCommand>& ProcessCommand::options() {
    using configuration::option;
    // Built at the first call, which the language makes thread-safe for a local static. The
    // entries point to members of the class and not of an object, so one table serves all
    // instances. The defaults are given as text, in the form a user would type.
    static const configuration::OptionTable<ProcessCommand> table{
        kClassName,
        {option(&ProcessCommand::alveolus_, "alveolus", "kelpforge.process.alveolus", "auto",
                "Alveolus name to process. When set to `auto`, it will process all manifests "
                "found in the classpath. If you set manifest option, alveolus is set to `auto` "
                "and there is a single alveolus in it, this will default to it instead of using "
                "classpath deployment."),
         option(&ProcessCommand::manifest_, "manifest", "kelpforge.process.manifest", "skip",
                "Manifest to load to start to process (a file path or inline). This optional "
                "setting mainly enables to use dependencies easily. Ignored if set to `skip`."),
         option(&ProcessCommand::from_, "from", "kelpforge.process.from", "auto",
                "Root dependency to download to get the manifest. If set to `auto` it is assumed "
                "to be present in current classpath."),
         option(&ProcessCommand::excludedDescriptors_, "excludedDescriptors",
                "kelpforge.process.excludedDescriptors", "none",
                "Enables to exclude descriptors from the command line. `none` to ignore. Value "
                "is comma separated. Note that using this setting, location is set to `*` so "
                "only the name is matched."),
         option(&ProcessCommand::excludedLocations_, "excludedLocations",
                "kelpforge.process.excludedLocations", "none",
                "Enables to exclude locations (descriptor is set to `*`) from the command line. "
                "`none` to ignore. Value is comma separated."),
         option(&ProcessCommand::useChainInsteadOfAll_, "useChainInsteadOfAll",
                "kelpforge.process.useChainInsteadOfAll", "false",
                "If `true`, each root alveolus is processed after the previous one instead of "
                "concurrently."),
         option(&ProcessCommand::descriptorAwaitTimeout_, "descriptorAwaitTimeout",
                "kelpforge.process.descriptorAwaitTimeout", "60000",
                "For descriptors with `await` = `true` the max duration the test can last "
                "(nothing is awaited by this command)."),
         option(&ProcessCommand::injectTimestamp_, "injectTimestamp",
                "kelpforge.process.injectTimestamp", "true",
                "If `true`, a `kelpforge.timestamp` label will be injected into the descriptors "
                "with current date."),
         option(&ProcessCommand::injectKelpForgeMetadata_, "injectKelpForgeMetadata",
                "kelpforge.process.injectKelpForgeMetadata", "true",
                "If `true`, `kelpforge.*` labels will be injected into the descriptors."),
         option(&ProcessCommand::output_, "output", "kelpforge.process.output",
                std::string(configuration::kUnset),
                "Where to dump the processed descriptors: `<unset>` logs them, `stdout` prints "
                "one compact JSON line per object on standard output, any other value is a "
                "folder (one file per descriptor name) or, with `concat`, a file."),
         option(&ProcessCommand::concat_, "concat", "kelpforge.process.concat",
                std::string(configuration::kUnset),
                "If `true` and `output` is a path, all documents are written into that one file, "
                "separated by `---` lines.")}};
    return table;
}

lang::Future<lang::Unit> ProcessCommand::execute() {
    if (output_ == kStdout) {
        // What Argo CD and `kubectl apply -f -` read: the walk's lines must not be among it.
        logging::ConsoleStream::reserveStandardOutputForData();
    }
    // The cache is made once per run and shared by the walks of all roots.
    return doExecute(from_, manifest_, alveolus_, injectTimestamp_, injectKelpForgeMetadata_,
                     archives_->newCache());
}

// The continuations capture `this` as a bare pointer, so the command must stay alive until the
// returned future is done. Output and cache are held by shared pointers and need no such care. The
// exclusions and the chain flag are copied when the call is made, so later changes to the fields
// do not reach a run that has begun.
lang::Future<lang::Unit>
ProcessCommand::doExecute(const std::string& from, const std::string& manifest,
                          const std::string& alveolus, bool injectTimestamp,
                          bool injectKelpForgeMetadata, const std::shared_ptr<Cache>& cache) {
    // One Output for all roots: descriptors of the same name from two roots end up in the same
    // file, and Concat gathers everything in one place.
    auto output = std::make_shared<Output>(output_, configuration::conversions::isTrue(concat_),
                                           jsonProducer_->jsonProvider(), log_);
    auto handler = visitor_.get();
    return handler->findRootAlveoli(from, manifest, alveolus)
        .compose([this, cache, output, injectTimestamp, injectKelpForgeMetadata,
                  excludedLocations = excludedLocations_,
                  excludedDescriptors = excludedDescriptors_,
                  chain = useChainInsteadOfAll_](const std::vector<ManifestAndAlveolus>& found) {
            std::vector<ManifestAndAlveolus> roots;
            roots.reserve(found.size());
            for (const auto& root : found) {
                // Exclusions are applied before a walk starts, and to a new value, since the roots
                // found are const here.
                roots.push_back(root.exclude(excludedLocations, excludedDescriptors));
            }
            auto visit = [this, injectTimestamp, injectKelpForgeMetadata, cache,
                          output](const ManifestAndAlveolus& root) {
                return lang::CompletionFutures::handled([&] {
                    return doExecute(injectTimestamp, injectKelpForgeMetadata, cache, root, output);
                });
            };
            lang::Future<lang::Unit> visited;
            if (chain) {
                std::vector<lang::CompletionFutures::Step> steps;
                steps.reserve(roots.size());
                for (const auto& root : roots) {
                    // A step just describes a walk, which starts when the chain calls it. By then
                    // this function may have returned, so `visit` and `root` are captured by copy;
                    // a reference into `roots` would dangle.
                    steps.emplace_back([visit, root] { return visit(root); });
                }
                visited =
                    lang::CompletionFutures::chain(std::move(steps), true).then([](const bool&) {
                        return lang::Unit{};
                    });
            } else {
                std::vector<lang::Future<lang::Unit>> walks;
                walks.reserve(roots.size());
                for (const auto& root : roots) {
                    // Unlike the chained steps, the walks are started right here in the loop,
                    // before the result of an earlier one is waited for.
                    walks.push_back(visit(root));
                }
                visited = lang::CompletionFutures::all(
                              walks, lang::collectors::counting<lang::Unit>(), true)
                              .then([](const int64_t&) { return lang::Unit{}; });
            }
            // Chained after the combined future, whichever branch made it, so that the joined file
            // is not written while walks are still adding to it. The lambda also keeps the Output
            // alive until then.
            return visited.then([output](const lang::Unit&) { output->finish(); });
        });
}

lang::Future<lang::Unit> ProcessCommand::doExecute(bool injectTimestamp,
                                                   bool injectKelpForgeMetadata,
                                                   const std::shared_ptr<Cache>& cache,
                                                   const ManifestAndAlveolus& root,
                                                   const std::shared_ptr<Output>& output) {
    // Computed once per root and shared with the callback, so the descriptors of one root carry
    // the same labels, including the timestamp if it is injected.
    auto labels = std::make_shared<const std::map<std::string, std::string>>(
        createLabels(root.getAlveolus(), injectTimestamp, injectKelpForgeMetadata));
    auto kube = kube_.get();
    AlveolusHandler::DescriptorCallback onDescriptor =
        [kube, labels, output](const AlveolusHandler::AlveolusContext&,
                               const AlveolusHandler::LoadedDescriptor& descriptor) {
            return lang::CompletionFutures::handled([&] {
                // The resource client calls back on this thread, in text order, before it
                // returns: the objects of the text are all here once it has.
                std::vector<json::Json> objects;
                kube->forDescriptor(
                    "Processing", descriptor.getContent(), descriptor.getExtension(),
                    [&](const json::Json& object) {
                        // With no labels to add the object is taken over as it is.
                        objects.push_back(labels->empty() ? object
                                                          : kube->injectMetadata(object, *labels));
                        return lang::Future<lang::Unit>::completed(lang::Unit{});
                    });
                // Descriptors without a name go by "null". In Files mode they therefore share one
                // target of that name, where their documents are gathered.
                output->accept(descriptor.getConfiguration().getName().value_or("null"), objects);
                return lang::Future<lang::Unit>::completed(lang::Unit{});
            });
        };
    // The future is already completed when it is returned, so awaiting a descriptor adds no delay.
    AlveolusHandler::Awaiter awaiter = [](const AlveolusHandler::LoadedDescriptor&) {
        return lang::Future<lang::Unit>::completed(lang::Unit{});
    };
    return visitor_->executeOnceOnAlveolus("Processing", root.getManifest(), root.getAlveolus(), {},
                                           onDescriptor, cache, awaiter, "processed",
                                           root.isFromDownloadedBundle());
}

std::string ProcessCommand::format(const json::JsonProvider& json, const json::Json& object) {
    // The pretty text is made from what the compact writer produced, so anything that writer
    // changes or leaves out is the same in both forms.
    return json.writePretty(json.read(json.write(object)));
}

// Judges the name by its text alone, without touching the file system. "a/../b.yaml" becomes
// "b.yaml" and is accepted; "a/.." becomes "." and is refused, as are "a/../../x", which becomes
// "../x", and "a/", which has no file name.
fs::path ProcessCommand::resolveInside(const fs::path& folder, const std::string& descriptorName) {
    fs::path name(descriptorName);
    fs::path normal = name.lexically_normal();
    // In a normalized relative path ".." can remain just at the front, so testing the first
    // element is enough. The test for an empty path must come before it, because begin() of an
    // empty path cannot be dereferenced. Names with a root are refused because joining them would
    // replace the folder instead of extending it.
    bool inside = !descriptorName.empty() && !name.has_root_name() && !name.has_root_directory() &&
                  !normal.empty() && normal != "." && *normal.begin() != ".." &&
                  normal.has_filename();
    if (!inside) {
        throw util::InvalidArgumentError("Descriptor '" + descriptorName +
                                         "' does not name a file inside the output folder '" +
                                         folder.string() + "'");
    }
    return folder / normal;
}

} // namespace kelpforge::core::command::impl
