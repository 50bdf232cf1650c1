/*
 * Records the placeholders met while alveoli are visited and renders them as documentation.
 * execute() swaps a recording listener into the spy, runs the visit through doExecute(), and a
 * continuation turns the recorded events into placeholders. These go to standard output for Argo
 * CD, or through emit() and doWrite() to the log and, in FILE mode, to files as well. The spy
 * keeps one listener at a time, so the previous one is put back once the run completes, whatever
 * its outcome.
 */
#include "core/command/impl/PlaceholderExtractorCommand.hpp"

#include "core/io/OutputFiles.hpp"
#include "core/lang/CompletionFutures.hpp"
#include "core/service/Registry.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"
#include "logging/ConsoleStream.hpp"
#include "logging/TavoroLoggers.hpp"

namespace kelpforge::core::command::impl {

namespace fs = std::filesystem;
using event::OnPlaceholder;

// Hands out a shared pointer copied under the lock, so a listener in use stays alive even when
// setListener() replaces it meanwhile.
std::shared_ptr<const PlaceholderExtractorCommand::Listener>
PlaceholderExtractorCommand::PlaceholderSpy::getListener() const {
    std::lock_guard guard(lock_);
    return listener_;
}

void PlaceholderExtractorCommand::PlaceholderSpy::setListener(
    std::shared_ptr<const Listener> listener) {
    std::lock_guard guard(lock_);
    listener_ = std::move(listener);
}

void PlaceholderExtractorCommand::PlaceholderSpy::onPlaceholder(const OnPlaceholder& event) {
    // The listener is called after getListener() has released the lock, so it may itself call
    // getListener() or setListener() without blocking on it. With no listener set, the event is
    // dropped.
    if (auto listener = getListener()) {
        (*listener)(event);
    }
}

PlaceholderExtractorCommand::PlaceholderExtractorCommand(service::Registry& registry)
    : Identified(registry), spy_(registry), log_(logging::TavoroLoggers::getLogger(kClassName)) {}

const configuration::OptionTable<PlaceholderExtractorCommand>&
PlaceholderExtractorCommand::options() {
    using configuration::option;
    using C = PlaceholderExtractorCommand;
    // Several defaults are words with a meaning and not values: "skip" as a file name turns that
    // output off in emit().
    static const configuration::OptionTable<C> table{
        kClassName,
        {option(&C::alveolus_, "alveolus", "kelpforge.placeholder-extract.alveolus", "auto",
                "Alveolus name to inspect. When set to `auto`, it will look for all manifests "
                "found in the classpath. If you set manifest option, alveolus is set to `auto` "
                "and there is a single alveolus in it, this will default to it instead of using "
                "classpath deployment."),
         option(&C::manifest_, "manifest", "kelpforge.placeholder-extract.manifest", "skip",
                "Manifest to load to start to find the alveolus. This optional setting mainly "
                "enables to use dependencies easily. Ignored if set to `skip`."),
         option(&C::from_, "from", "kelpforge.placeholder-extract.from", "auto",
                "Root dependency to download to get the manifest. If set to `auto` it is assumed "
                "to be present in current classpath."),
         option(&C::descriptor_, "descriptor", "kelpforge.placeholder-extract.descriptor",
                "<unset>",
                "If set only this descriptor is handled, not that you can use a regex if you "
                "make the value prefixed with `r/`. Note it generally only makes sense with "
                "verbose option."),
         option(&C::outputType_, "outputType", "kelpforge.placeholder-extract.outputType", "LOG",
                "How to dump the placeholders, by default (`LOG`) it will print it but `FILE` "
                "will store it in a local file (using `dumpLocation`)."),
         option(&C::dumpLocation_, "dumpLocation", "kelpforge.placeholder-extract.dumpLocation",
                "target/kelpforge_extract",
                "Extraction location (directory) when `outputType` is `FILE`."),
         option(&C::propertiesFilename_, "propertiesFilename",
                "kelpforge.placeholder-extract.propertiesFilename", "placeholders.properties",
                "Properties filename (relative to `dumpLocation`) when `outputType` is `FILE`. "
                "Ignores properties extraction if value is `skip`."),
         option(&C::completionFilename_, "completionFilename",
                "kelpforge.placeholder-extract.completionFilename",
                "placeholders.completion.properties",
                "Properties completion filename (relative to `dumpLocation`) when `outputType` "
                "is `FILE`, for an editor completion extension for properties files. Ignores "
                "this extraction if value is `skip`."),
         option(&C::docFilename_, "docFilename", "kelpforge.placeholder-extract.docFilename",
                "placeholders.adoc",
                "Asciidoc filename (relative to `dumpLocation`) when `outputType` is `FILE`. "
                "Ignores this extraction if value is `skip`."),
         option(&C::descriptions_, "descriptions", "kelpforge.placeholder-extract.descriptions",
                "src/kelpforge/descriptions.properties",
                "Properties file locations which contain key=the placeholder and value=the "
                "placeholder description."),
         option(&C::ignoredPlaceholders_, "ignoredPlaceholders",
                "kelpforge.placeholder-extract.ignoredPlaceholders", "service..*",
                "List of placeholders or prefixes (ended with `.*`) to ignore. This is common for "
                "templates placeholders which don't need documentation since they are wired in "
                "the manifest in general."),
         option(&C::failOnInvalidDescription_, "failOnInvalidDescription",
                "kelpforge.placeholder-extract.failOnInvalidDescription", "false",
                "Should documentation generation fail on missing/unexpected placeholder "
                "description.")}};
    return table;
}

// There is no default label, so a compiler can warn when a new output type lacks its text. The
// empty string after the switch answers a value outside the enumeration.
std::string PlaceholderExtractorCommand::describe(OutputType type) {
    switch (type) {
    case OutputType::LOG:
        return "Just log the output.";
    case OutputType::FILE:
        return "Write the output to a file.";
    case OutputType::ARGOCD:
        return "Use an output formatting ArgoCD understands.";
    }
    return "";
}

lang::Future<lang::Unit> PlaceholderExtractorCommand::execute() {
    if (outputType_ == OutputType::ARGOCD) {
        // Argo CD reads the parameter list from standard output, and nothing else may be there.
        logging::ConsoleStream::reserveStandardOutputForData();
    }
    Descriptions descriptions = loadDescriptions(descriptions_);

    struct Recording {
        std::mutex lock; // guards events
        std::vector<OnPlaceholder> events;
    };
    // Shared because both the listener and the continuation use it, and both can outlive this call
    // of execute().
    auto recording = std::make_shared<Recording>();
    // Copied so that the listener captures no reference to the command and does not depend on its
    // lifetime.
    auto ignored = ignoredPlaceholders_;
    auto spy = spy_.get();
    // Must be read before setListener() below, or the listener restored at the end would be the
    // recording one.
    auto previous = spy->getListener();
    spy->setListener(
        std::make_shared<const Listener>([recording, ignored](const OnPlaceholder& event) {
            // Credentials are kept whatever the ignore list says: they tell which defaults hold
            // one.
            if (!event.sensitive && isIgnored(ignored, event.name)) {
                return;
            }
            std::lock_guard guard(recording->lock);
            // Search and insertion happen under one lock, so two threads reporting an equal event
            // cannot both add it. Events keep the order in which they first arrived; A, B, A is
            // recorded as A, B.
            if (std::find(recording->events.begin(), recording->events.end(), event) ==
                recording->events.end()) {
                recording->events.push_back(event);
            }
        }));
    return lang::CompletionFutures::handled(
               [&] { return doExecute(from_, manifest_, alveolus_, descriptor_); })
        // The continuation holds the command: an interrupted run drops it before the visit ends.
        .then([self = shared_from_this(), recording, descriptions](const Collected&) {
            // A copy taken under the lock lets the rendering below run without holding it, even if
            // the listener is still called.
            std::vector<OnPlaceholder> events;
            {
                std::lock_guard guard(recording->lock);
                events = recording->events;
            }
            auto placeholders = toPlaceholders(events);
            // Written straight to standard output, which was reserved for this data at the start
            // of execute(). Going through emit() would add labels and log lines that are not part
            // of the parameter list.
            if (self->outputType_ == OutputType::ARGOCD) {
                std::string text = argocd(placeholders, descriptions) + "\n";
                std::fwrite(text.data(), 1, text.size(), stdout);
                std::fflush(stdout);
                return;
            }
            self->emit(placeholders, descriptions);
        })
        .whenComplete([spy, previous](const lang::Unit*, const std::exception_ptr&) {
            // Receives success and failure alike, so a failed visit or a failed rendering does not
            // leave the recording listener in the spy.
            spy->setListener(previous);
        });
}

void PlaceholderExtractorCommand::emit(const std::vector<Placeholder>& placeholders,
                                       const Descriptions& descriptions) const {
    // The inner lambda holds its own copy of the file name, so the path can be built later, when
    // doWrite() asks for it.
    auto pathOf = [](const std::string& file) { return [file] { return fs::path(file); }; };
    if (propertiesFilename_ != "skip") {
        doWrite("Sample", pathOf(propertiesFilename_),
                [&] { return sample(placeholders, descriptions); });
    }
    if (completionFilename_ != "skip") {
        doWrite("Completion", pathOf(completionFilename_),
                [&] { return completion(placeholders, descriptions); });
    }
    // "skip" turns off the description check too, because the missing descriptions are found while
    // the document is formatted.
    if (docFilename_ != "skip") {
        std::vector<std::string> missing;
        // Fills missing as it formats. The document comes last, so when the check below fails, the
        // sample and the completion have already been put out.
        std::string doc = formatDoc(placeholders, descriptions, missing);
        // Checked whatever the log level: a run that cannot fail when INFO is off is no check.
        if (failOnInvalidDescription_ && !missing.empty()) {
            throw util::InvalidStateError("Missing placeholder descriptions:\n" +
                                          util::text::join(missing, "\n"));
        }
        // Hands over the text already formatted, so it is not built a second time for the file or
        // the log.
        doWrite("Doc", pathOf(docFilename_), [&] { return doc; });
    }
}

// text is called for the file and can be called again for the log, so it must give the same result
// each time and have no side effects.
void PlaceholderExtractorCommand::doWrite(const std::string& label,
                                          const std::function<fs::path()>& path,
                                          const std::function<std::string()>& text) const {
    if (outputType_ == OutputType::FILE) {
        // The dump folder is filled without following a link planted in it; a file name the
        // user gave outside of it is the user's own path.
        fs::path name = path();
        fs::path normal = name.lexically_normal();
        // "docs/../a.adoc" normalizes to "a.adoc" and is written inside the dump folder.
        // "../a.adoc" still begins with ".." and takes the other branch, as does an absolute name,
        // which replaces dumpLocation_ when the two are joined with "/".
        if (name.is_relative() && !normal.empty() && *normal.begin() != "..") {
            io::OutputFolder(dumpLocation_).write(normal, text());
        } else {
            io::OutputFiles::write(fs::path(dumpLocation_) / name, text());
        }
    }
    // Reached in FILE mode as well, so a written text is also logged. The lambda puts off building
    // the message until the logger asks for it.
    log_->info([&] { return label + "\n" + text(); });
}

} // namespace kelpforge::core::command::impl
