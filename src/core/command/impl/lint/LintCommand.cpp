/*
 * Runs lint rules over the descriptors of the chosen alveoli and reports what they find. execute()
 * copies the options into a Run, then visit() has each root walked, doLint() passes every document
 * to the rules, and the after-all pass follows once the documents are done. Findings travel as
 * futures, are merged into lists and end in Run::errors. After that handleOutput() writes the
 * optional SARIF report, and postProcess() logs the findings or throws. Artifacts and each root's
 * pending results sit behind locks because documents may be linted from several threads.
 */
#include "core/command/impl/lint/LintCommand.hpp"

#include "core/command/impl/AuthoringFiles.hpp"
#include "core/command/impl/lint/SynchronousLintingCheck.hpp"
#include "core/command/impl/lint/builtin/BuiltinRules.hpp"
#include "core/json/JsonProducer.hpp"
#include "core/kube/KubeClient.hpp"
#include "core/lang/CompletionFutures.hpp"
#include "core/service/Registry.hpp"
#include "core/service/alveolus/AlveolusHandler.hpp"
#include "core/service/recipe/ArchiveReader.hpp"
#include "core/util/Hashing.hpp"
#include "logging/TavoroLoggers.hpp"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace kelpforge::core::command::impl::lint {

using service::alveolus::AlveolusHandler;
using Findings = std::vector<LintCommand::DecoratedLintError>;
using Level = LintError::LintLevel;

namespace {

// Starts from a new list and appends each incoming one; all() calls it under its own lock.
lang::Collector<Findings, Findings, Findings> mergeLists() {
    // Findings keep the order in which the parts are handed over: {a, b} followed by {c} gives {a,
    // b, c}.
    return {[] { return Findings{}; },
            [](Findings& target, const Findings& part) {
                target.insert(target.end(), part.begin(), part.end());
            },
            [](Findings& target) { return std::move(target); }};
}

// The shared result of a rule that found nothing, as most rules do for most documents.
const lang::Future<Findings>& noFindings() {
    // A function-local static is built once, even when several threads get here together, and
    // later calls share that one completed future.
    static const auto none = lang::Future<Findings>::completed({});
    return none;
}

// A rule's result decorated. One already in, as a synchronous rule's always is, is decorated at
// once: a continuation would cost more than the decoration.
template <class E, class F>
lang::Future<Findings> decorated(const lang::Future<std::vector<E>>& found, F decorate) {
    // A future that is done but failed takes the then() path below together with the pending ones,
    // so get() is called only on one that holds a value.
    if (found.isDone() && !found.isFailed()) {
        std::vector<E> value = found.get();
        return value.empty() ? noFindings() : lang::Future<Findings>::completed(decorate(value));
    }
    // The decorator moves into the continuation and may run after the caller has returned, which
    // is why the lambdas passed in capture by value.
    return found.then(std::move(decorate));
}

// Entries are compared whole and case-sensitively: "a" is not found in {"ab"} or {"A"}.
bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The word counts only as the sole entry. {"all"} gives true, while {"all", "x"} is read as a list
// of two rule names.
bool isAll(const std::vector<std::string>& forced) {
    return forced.size() == 1 && forced.front() == "all";
}

// The per-document results of one root, appended from the threads that lint its documents.
class Pending {
public:
    void add(const lang::Future<Findings>& result) {
        std::lock_guard guard(lock_);
        results_.push_back(result);
    }
    // Read once the root's walk has completed, when no more are added.
    std::vector<lang::Future<Findings>> take() {
        std::lock_guard guard(lock_);
        // The returned vector is built before the guard lets go of the lock. It takes the elements
        // with it, so a second call would get an empty list.
        return std::move(results_);
    }

private:
    std::mutex lock_; // guards results_
    std::vector<lang::Future<Findings>> results_;
};

} // namespace

// What one run needs after execute() has returned: its own copy of the options, the selected
// rules, the artifacts and the findings. The continuations hold it, not the command.
struct LintCommand::Run {
    // Sets up just the lazy services. execute() fills in the rules, the options and the logger
    // before any work starts.
    explicit Run(service::Registry& registry)
        : handler(registry), archives(registry), kube(registry), json(registry) {}

    std::vector<std::shared_ptr<LintingCheck>> rules;
    // Maps descriptor names to uris. The walk fills it through put(), and the report reads one
    // snapshot of it at the end.
    Artifacts artifacts;
    // Appended only once an aggregation has completed, read after the last append.
    Findings errors;

    std::string alveolus;
    std::string manifest;
    std::string from;
    Level failLevel = Level::ERROR;
    std::vector<std::string> ignoredAlveoli;
    std::vector<std::string> ignoredDescriptors;
    std::vector<std::string> forcedRules;
    bool showRemediation = false;
    std::string output;

    service::Lazy<AlveolusHandler> handler;
    service::Lazy<service::recipe::ArchiveReader> archives;
    service::Lazy<kube::KubeClient> kube;
    service::Lazy<json::JsonProducer> json;
    std::shared_ptr<logging::TavoroLogger> logger;

    // `self` points to this same Run. The callbacks keep a copy of it, so the Run lives for as
    // long as one of them may still use it.
    lang::Future<Findings> lintRoot(const std::shared_ptr<Run>& self,
                                    const std::shared_ptr<AlveolusHandler::Cache>& cache,
                                    const AlveolusHandler::ManifestAndAlveolus& root) const;
    // Moves the prepared document out of `item` unless the descriptor is ignored, so a caller must
    // not read item.prepared afterwards.
    lang::Future<Findings> doLint(const std::string& alveolusName,
                                  const std::string& descriptorName,
                                  kube::KubeClient::DescriptorItem& item,
                                  const descriptor::Manifest& rootManifest) const;
    lang::Future<Findings> afterAll() const;
};

// Gives "[alveolus][descriptor] message". messageOf() puts the level in front of it, and logText()
// may add the remediation behind it.
std::string LintCommand::DecoratedLintError::format() const {
    return "[" + alveolus() + "][" + descriptor() + "] " + error().message();
}

// The wrapped errors are compared through the virtual equals(), so a ContextualLintError never
// equals a plain LintError with the same level and message.
bool operator==(const LintCommand::DecoratedLintError& a,
                const LintCommand::DecoratedLintError& b) {
    return a.error().equals(b.error()) && a.alveolus() == b.alveolus() &&
           a.descriptor() == b.descriptor() && a.remediation() == b.remediation() &&
           a.ruleName() == b.ruleName();
}

// Hashes the same five parts that operator== compares. A part added here but not there could give
// equal findings different hashes.
int32_t LintCommand::DecoratedLintError::hashCode() const {
    return util::hashing::combine(error().hashCode(), alveolus(), descriptor(), remediation(),
                                  ruleName());
}

std::string LintCommand::DecoratedLintError::toString() const {
    return "LintCommand.DecoratedLintError(error=" + error().toString() +
           ", alveolus=" + alveolus() + ", descriptor=" + descriptor() +
           ", remediation=" + remediation() + ", ruleName=" + ruleName() + ")";
}

// Sorting the finished lines makes the text independent of the order in which the findings
// arrived. The level name opens each line, so it decides the order first, then the alveolus, the
// descriptor and the message. Each line ends with a newline, the last one included.
std::string LintCommand::LintErrors::messageOf(const std::vector<DecoratedLintError>& errors) {
    std::vector<std::string> lines;
    lines.reserve(errors.size());
    for (const auto& error : errors) {
        lines.push_back("- [" + std::string(lint::toString(error.error().level())) + "]" +
                        error.format());
    }
    std::sort(lines.begin(), lines.end());
    std::string message = "Linting errors:\n";
    for (const auto& line : lines) {
        message += line + "\n";
    }
    return message;
}

// A later uri for the same descriptor name replaces the earlier one, so two descriptors that share
// a name leave a single entry.
void LintCommand::Artifacts::put(const std::string& descriptor, const std::string& uri) {
    std::lock_guard guard(lock_);
    entries_.insert_or_assign(descriptor, uri);
}

// Hands out a copy, so that the report can go through the entries without holding the lock.
std::map<std::string, std::string> LintCommand::Artifacts::snapshot() const {
    std::lock_guard guard(lock_);
    return entries_;
}

LintCommand::LintCommand(service::Registry& registry)
    : registry_(&registry), handler_(registry),
      logger_(logging::TavoroLoggers::getLogger(kClassName)) {}

const configuration::OptionTable<LintCommand>& LintCommand::options() {
    using configuration::option;
    // Built once, on first use. Several words in these texts are matched literally later on:
    // visit() looks for `none`, isAll() for `all` and handleOutput() for `false`, so a change of
    // wording has to be made in both places.
    static const configuration::OptionTable<LintCommand> table{
        kClassName,
        {option(&LintCommand::alveolus_, "alveolus", "kelpforge.lint.alveolus", "auto",
                "Alveolus name to inspect. When set to `auto`, it will look for all manifests "
                "found in the classpath. If you set manifest option, alveolus is set to `auto` "
                "and there is a single alveolus in it, this will default to it instead of using "
                "classpath deployment."),
         option(&LintCommand::manifest_, "manifest", "kelpforge.lint.manifest", "skip",
                "Manifest to load to start to find the alveolus. This optional setting mainly "
                "enables to use dependencies easily. Ignored if set to `skip`."),
         option(&LintCommand::from_, "from", "kelpforge.lint.from", "auto",
                "Root dependency to download to get the manifest. If set to `auto` it is "
                "assumed to be present in current classpath."),
         option(&LintCommand::failLevel_, "failLevel", "kelpforge.lint.failLevel", "ERROR",
                "Level from which a linting error makes the command fail: `INFO`, `WARNING`, "
                "`ERROR` or `OFF` (never fail)."),
         option(&LintCommand::ignoredAlveoli_, "ignoredAlveoli", "kelpforge.lint.ignoredAlveoli",
                "-", "Comma separated list of alveoli names to ignore."),
         option(&LintCommand::ignoredDescriptors_, "ignoredDescriptors",
                "kelpforge.lint.ignoredDescriptors", "-",
                "Comma separated list of descriptors to ignore."),
         option(&LintCommand::ignoredRules_, "ignoredRules", "kelpforge.lint.ignoredRules", "-",
                "Comma separated list of rules to ignore (simple class name for built-in ones "
                "and check name for the others)."),
         option(&LintCommand::forcedRules_, "forcedRules", "kelpforge.lint.forcedRules", "all",
                "Comma separated list of rules to use (others being ignored). `all` means use "
                "all discovered rules and `none` skip them all (useful as a toggle/bypass "
                "mode)."),
         option(&LintCommand::showRemediation_, "showRemediation", "kelpforge.lint.showRemediation",
                "false", "Should remediation be shown (it is verbose so skipped by default)."),
         option(&LintCommand::output_, "output", "kelpforge.lint.output", "false",
                "If not `false`, the path of the output in "
                "https://docs.oasis-open.org/sarif/sarif/v2.1.0/sarif-v2.1.0.html[SARIF] format "
                "(JSON).")}};
    return table;
}

std::vector<LintCommand::Candidate> LintCommand::candidates(service::Registry& registry) {
    // The rows and the objects come in the same table order; a row whose class is one of the
    // catalogue's is a built-in rule, whatever name another rule may take.
    auto rows = registry.registrationsOf<LintingCheck>();
    // The loop below pairs rows[i] with rules[i] by index alone, so both calls have to see the
    // same registrations.
    auto rules = registry.all<LintingCheck>();
    const auto& catalogue = builtin::BuiltinRules::catalogue();
    std::vector<Candidate> out;
    out.reserve(rules.size());
    // The table lists the built-in rules in catalogue order: each search starts after the last
    // match, and goes round the whole catalogue only for a row out of that order.
    size_t next = 0;
    for (size_t i = 0; i < rules.size(); ++i) {
        Candidate candidate{rules[i], std::nullopt};
        // With a catalogue of 3 and `next` at 3 after a match on the last entry, step 0 looks at
        // (3 + 0) % 3 = 0, the start again. A rule from outside the catalogue runs through all the
        // steps, gets no built-in type name and leaves `next` where it was.
        for (size_t step = 0; step < catalogue.size(); ++step) {
            size_t at = (next + step) % catalogue.size();
            if (catalogue[at].className == rows[i]->className) {
                candidate.builtinTypeName = catalogue[at].typeName;
                next = at + 1;
                break;
            }
        }
        out.push_back(std::move(candidate));
    }
    return out;
}

// Ignoring wins over forcing, as the ignored list is checked first. A built-in rule can be ignored
// by its rule name or its type name, but the forced list is matched against the rule name only.
// The candidates' order is kept.
std::vector<std::shared_ptr<LintingCheck>>
LintCommand::selectRules(const std::vector<Candidate>& candidates,
                         const std::vector<std::string>& ignored,
                         const std::vector<std::string>& forced) {
    std::vector<std::shared_ptr<LintingCheck>> selected;
    bool all = isAll(forced);
    for (const auto& candidate : candidates) {
        std::string name = candidate.rule->name();
        if (contains(ignored, name) ||
            (candidate.builtinTypeName && contains(ignored, *candidate.builtinTypeName))) {
            continue;
        }
        if (all || contains(forced, name)) {
            selected.push_back(candidate.rule);
        }
    }
    return selected;
}

// Throws when a rule asked for by name was not selected, which includes a forced rule that is
// ignored as well. For forced {"a", "b"} and a selection holding only "a", the sizes 2 and 1
// differ, the loop collects "b", and the message reads "Didn't find all requested rules: b
// missing."
void LintCommand::checkForcedRules(const std::vector<std::string>& forced,
                                   const std::vector<std::shared_ptr<LintingCheck>>& selected) {
    if (isAll(forced) || forced.size() == selected.size()) {
        return;
    }
    std::string missing;
    for (const auto& entry : forced) {
        bool found = std::any_of(selected.begin(), selected.end(),
                                 [&](const auto& rule) { return rule->name() == entry; });
        if (!found) {
            missing += (missing.empty() ? "" : ", ") + entry;
        }
    }
    throw util::InvalidArgumentError("Didn't find all requested rules: " + missing + " missing.");
}

// Reads the rule names that a document itself asks to skip. Without the member the list is empty,
// and a value other than an array throws, naming the descriptor and alveolus. Items that are not
// strings are passed over: ["a", 3, "b"] gives {"a", "b"}.
std::vector<std::string> LintCommand::ignoredRulesOf(const json::Json& raw,
                                                     const std::string& alveolus,
                                                     const std::string& descriptor) {
    std::vector<std::string> names;
    // On a JSON value that is not an object, find() returns end(), so such a document simply has
    // no ignore list.
    auto member = raw.find("$kelpforgeIgnoredLintingRules");
    if (member == raw.end()) {
        return names;
    }
    if (!member->is_array()) {
        throw util::InvalidArgumentError(
            "'$kelpforgeIgnoredLintingRules' must be an array of rule names, got " +
            std::string(member->type_name()) + " in descriptor '" + descriptor + "' of alveolus '" +
            alveolus + "'");
    }
    for (const auto& item : *member) {
        if (item.is_string()) {
            names.push_back(item.get<std::string>());
        }
    }
    return names;
}

// Adds the two narrower ignore lists to what selectRules() has already applied: the root
// manifest's, which holds for everything reached from that root, and the document's own. Manifest
// entries without a name are skipped.
bool LintCommand::isEnabled(const LintingCheck& rule, const descriptor::Manifest& rootManifest,
                            const std::vector<std::string>& documentIgnores) {
    std::string name = rule.name();
    if (const auto& ignored = rootManifest.getIgnoredLintingRules()) {
        for (const auto& entry : *ignored) {
            if (entry.getName() && *entry.getName() == name) {
                return false;
            }
        }
    }
    return !contains(documentIgnores, name);
}

// The order is worked out on pointers by logOrder() and each finding is copied once at the end, so
// the result does not depend on the argument's lifetime.
std::vector<LintCommand::DecoratedLintError>
LintCommand::sortForLog(std::vector<DecoratedLintError> errors) {
    std::vector<DecoratedLintError> sorted;
    sorted.reserve(errors.size());
    for (const auto* error : logOrder(errors)) {
        sorted.push_back(*error);
    }
    return sorted;
}

// The pointers lead into `errors`, so that list must outlive the result and must not grow or be
// reordered meanwhile.
std::vector<const LintCommand::DecoratedLintError*>
LintCommand::logOrder(const std::vector<DecoratedLintError>& errors) {
    std::vector<const DecoratedLintError*> order;
    order.reserve(errors.size());
    for (const auto& error : errors) {
        order.push_back(&error);
    }
    // Higher levels come first, and messages are in ascending order within a level. The stable
    // sort keeps findings that tie on both in the order they were collected.
    std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
        int levelA = getLevel(a->error().level());
        int levelB = getLevel(b->error().level());
        if (levelA != levelB) {
            return levelA > levelB;
        }
        return a->error().message() < b->error().message();
    });
    return order;
}

// The remediation is added only if it is asked for and holds something other than whitespace,
// which avoids a bare arrow line. The result then looks like "[alveolus][descriptor] message", a
// newline and " -> remediation".
std::string LintCommand::logText(const DecoratedLintError& error, bool showRemediation) {
    std::string text = error.format();
    const std::string& remediation = error.remediation();
    if (showRemediation && remediation.find_first_not_of(" \t\n\r\f\v") != std::string::npos) {
        text += "\n -> " + remediation;
    }
    return text;
}

// Numbers the rules and the artifacts first, then builds the results that point to them by index.
// Both lists are sorted before numbering, so the indexes follow names and uris, not registration
// order. An index must stand for one entry, so a repeated rule name or uri throws
// InvalidStateError.
model::sarif::Sarif LintCommand::toSarif(const std::vector<DecoratedLintError>& errors,
                                         const std::vector<std::shared_ptr<LintingCheck>>& rules,
                                         const std::map<std::string, std::string>& artifacts) {
    namespace sarif = model::sarif;
    std::vector<std::string> ruleIds;
    ruleIds.reserve(rules.size());
    for (const auto& rule : rules) {
        ruleIds.push_back(rule->name());
    }
    // Positions are sorted instead of the rules, which keeps `rules` and `ruleIds` aligned. For
    // the names {"b", "a"} the order becomes {1, 0}: "a" is emitted first with index 0, and "b"
    // follows with index 1.
    std::vector<size_t> order(rules.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return ruleIds[a] < ruleIds[b]; });

    std::vector<sarif::Rule> ruleList;
    std::map<std::string, int32_t> ruleIndex;
    for (size_t i : order) {
        const std::string& id = ruleIds[i];
        // The help link uses underscores where the rule name has dashes, so "my-rule" ends in
        // "_my_rule" while the id itself stays unchanged.
        std::string anchor = id;
        std::replace(anchor.begin(), anchor.end(), '-', '_');
        // An empty description still gets its text: the format requires one.
        ruleList.push_back({id,
                            sarif::Text{rules[i]->description()},
                            std::string(kRuleHelpBase) + "_" + anchor,
                            {}});
        // The rule has just been appended, so size() - 1 is its position. emplace() reports false
        // for a known key, which is how a duplicate shows.
        if (!ruleIndex.emplace(id, static_cast<int32_t>(ruleList.size() - 1)).second) {
            throw util::InvalidStateError("Duplicate key '" + id + "' in the lint report rules");
        }
    }

    std::vector<std::string> uris;
    uris.reserve(artifacts.size());
    for (const auto& [descriptor, uri] : artifacts) {
        uris.push_back(uri);
    }
    // The map is ordered by descriptor name, so the uris need a sort of their own before they are
    // numbered.
    std::sort(uris.begin(), uris.end());
    std::vector<sarif::Artifact> artifactList;
    std::map<std::string, int32_t> artifactIndex;
    for (const auto& uri : uris) {
        artifactList.push_back({sarif::Location{uri}});
        if (!artifactIndex.emplace(uri, static_cast<int32_t>(artifactList.size() - 1)).second) {
            throw util::InvalidStateError("Duplicate key '" + uri +
                                          "' in the lint report artifacts");
        }
    }

    std::vector<sarif::Result> results;
    results.reserve(errors.size());
    for (const auto& error : errors) {
        // Every linted descriptor is registered first; the name stands in should one not be.
        auto artifact = artifacts.find(error.descriptor());
        std::string uri = artifact == artifacts.end() ? error.descriptor() : artifact->second;
        auto index = artifactIndex.find(uri);
        auto rule = ruleIndex.find(error.ruleName());
        sarif::Result result;
        result.level = std::string(getSarifLevel(error.error().level()));
        result.message = sarif::Text{error.error().message()};
        result.ruleId = error.ruleName();
        // An error whose rule is not in the list keeps its ruleId and just goes without an index.
        if (rule != ruleIndex.end()) {
            result.ruleIndex = rule->second;
        }
        sarif::CompleteLocation location;
        location.physicalLocation.artifactLocation.uri = uri;
        // If the descriptor name stands in and matches no listed uri, the location carries that
        // name without an index.
        if (index != artifactIndex.end()) {
            location.physicalLocation.artifactLocation.index = index->second;
        }
        result.locations.push_back(std::move(location));
        results.push_back(std::move(result));
    }

    sarif::Run run;
    run.tool.driver = {"Tavoro Kelpforge", std::string(kInformationUri), std::move(ruleList)};
    run.artifacts = std::move(artifactList);
    run.results = std::move(results);
    return {"2.1.0", std::string(kSarifSchema), {std::move(run)}};
}

// Selects the rules and copies the options before visit() starts, so later changes to the
// command's fields do not reach a run already under way. The continuation owns the Run and works
// from it alone.
lang::Future<lang::Unit> LintCommand::execute() {
    auto run = std::make_shared<Run>(*registry_);
    run->rules = selectRules(candidates(*registry_), ignoredRules_, forcedRules_);
    run->alveolus = alveolus_;
    run->manifest = manifest_;
    run->from = from_;
    run->failLevel = failLevel_;
    run->ignoredAlveoli = ignoredAlveoli_;
    run->ignoredDescriptors = ignoredDescriptors_;
    run->forcedRules = forcedRules_;
    run->showRemediation = showRemediation_;
    run->output = output_;
    run->logger = logger_;
    // The report comes first because postProcess() throws once a finding reaches the fail level;
    // in the reverse order a failing run would leave no report.
    return visit(run).then([run](const Findings&) {
        handleOutput(*run);
        postProcess(*run);
    });
}

// Chains the stages of a run: find the roots, lint each of them, store the findings, run the
// after-all pass and store its findings too. Each stage starts from the result of the one before,
// so Run::errors is not appended to by two stages at once.
lang::Future<Findings> LintCommand::visit(const std::shared_ptr<Run>& run) {
    // Has to come before checkForcedRules(), which would look for a rule called "none" and throw.
    // The run still goes on to handleOutput() and postProcess(), with no findings.
    if (contains(run->forcedRules, "none")) {
        return lang::Future<Findings>::completed({});
    }
    // One cache is shared by the walks of all the roots.
    auto cache = run->archives->newCache();
    // Throws straight out of visit(), before any root is looked up.
    checkForcedRules(run->forcedRules, run->rules);
    auto handler = run->handler.get();
    return handler->findRootAlveoli(run->from, run->manifest, run->alveolus)
        .compose([run, cache](const std::vector<AlveolusHandler::ManifestAndAlveolus>& roots) {
            std::vector<lang::Future<Findings>> results;
            results.reserve(roots.size());
            for (const auto& root : roots) {
                results.push_back(run->lintRoot(run, cache, root));
            }
            return lang::CompletionFutures::all(results, mergeLists(), true);
        })
        .compose([run](const Findings& found) {
            // Stored before afterAll() is called, so the findings of documents stand ahead of
            // those of the after-all pass.
            run->errors.insert(run->errors.end(), found.begin(), found.end());
            return run->afterAll();
        })
        .then([run](const Findings& found) {
            run->errors.insert(run->errors.end(), found.begin(), found.end());
            // This is a copy. execute() disregards it and reads run->errors itself.
            return run->errors;
        });
}

// Walks one root alveolus and collects findings on the side: the walk's callback only reports
// completion, while the results themselves go into a Pending that is emptied after the walk. That
// list belongs to this root alone, so roots do not mix their results.
lang::Future<Findings>
LintCommand::Run::lintRoot(const std::shared_ptr<Run>& self,
                           const std::shared_ptr<AlveolusHandler::Cache>& cache,
                           const AlveolusHandler::ManifestAndAlveolus& root) const {
    auto pending = std::make_shared<Pending>();
    // Copied into shared ownership because the callback can still run after this method has
    // returned, when the reference to `root` may no longer hold.
    auto rootManifest = std::make_shared<const descriptor::Manifest>(root.getManifest());
    AlveolusHandler::DescriptorCallback onDescriptor =
        [self, pending, rootManifest](const AlveolusHandler::AlveolusContext& context,
                                      const AlveolusHandler::LoadedDescriptor& loaded) {
            // A missing name becomes an empty string, so nameless descriptors share one artifact
            // entry, that of the last one registered.
            std::string descriptorName = loaded.getConfiguration().getName().value_or("");
            std::string alveolusName = context.getAlveolus().getName().value_or("");
            // Registered before any ignore list is read: an ignored descriptor keeps its artifact.
            self->artifacts.put(descriptorName, loaded.getUri());
            return lang::CompletionFutures::handled([&] {
                return self->kube
                    ->forDescriptorWithOriginal(
                        std::string("Linting"), loaded.getContent(), loaded.getExtension(),
                        [&](kube::KubeClient::DescriptorItem& item) {
                            auto result = lang::CompletionFutures::handled([&] {
                                return self->doLint(alveolusName, descriptorName, item,
                                                    *rootManifest);
                            });
                            // The same future is both kept and returned: the kept one delivers the
                            // findings, the returned one ties the document's linting to the walk.
                            // That is why the list of findings can be dropped in the last then()
                            // below.
                            pending->add(result);
                            return result;
                        })
                    .then([](const std::vector<Findings>&) {});
            });
        };
    auto walker = handler.get();
    return lang::CompletionFutures::handled([&] {
               return walker->executeOnceOnAlveolus(std::nullopt, root.getManifest(),
                                                    root.getAlveolus(), {}, onDescriptor, cache, {},
                                                    "inspected", root.isFromDownloadedBundle());
           })
        .compose([pending](const lang::Unit&) {
            // take() must wait for the walk, since a result added after it would be missing from
            // the merged list.
            return lang::CompletionFutures::all(pending->take(), mergeLists(), true);
        });
}

// Lints one document with each rule that is enabled for it and accepts it. Ignored alveoli and
// descriptors are turned away first, before the document's own ignore list is read, so a malformed
// list in an ignored descriptor raises no error.
lang::Future<Findings> LintCommand::Run::doLint(const std::string& alveolusName,
                                                const std::string& descriptorName,
                                                kube::KubeClient::DescriptorItem& item,
                                                const descriptor::Manifest& rootManifest) const {
    if (contains(ignoredAlveoli, alveolusName) || contains(ignoredDescriptors, descriptorName)) {
        logger->finest([&] {
            return "Ignoring '" + descriptorName + "' from alveolus '" + alveolusName + "'";
        });
        return lang::Future<Findings>::completed({});
    }
    // The ignore list is taken from the raw document, whereas the rules are given the prepared
    // one.
    auto documentIgnores = ignoredRulesOf(item.raw, alveolusName, descriptorName);
    // The item is dropped once linted: its document moves into the one the rules share.
    LintingCheck::LintableDescriptor document(
        alveolusName, descriptorName, std::make_shared<const json::Json>(std::move(item.prepared)));
    // Names only: the document holds interpolated values, resolved secrets among them.
    logger->finest([&] {
        return "Linting alveolus '" + alveolusName + "', descriptor '" + descriptorName +
               "', kind '" + document.kind() + "'";
    });
    std::vector<lang::Future<Findings>> results;
    for (const auto& rule : rules) {
        if (!isEnabled(*rule, rootManifest, documentIgnores)) {
            continue;
        }
        bool accepted = false;
        try {
            accepted = rule->accept(document);
        } catch (...) {
            // Passes the rule's name and the document along with the original exception. The throw
            // leaves doLint() at once, so the rules after this one are not tried on this document.
            std::rethrow_exception(SynchronousLintingCheck::failureIn(rule->name(), document,
                                                                      std::current_exception()));
        }
        if (!accepted) {
            continue;
        }
        // validate() is called inside handled(), unlike accept() above, and its future joins the
        // others. The inner lambda holds the rule and both names by value, as it may run after
        // doLint() has returned.
        results.push_back(lang::CompletionFutures::handled([&] {
            return decorated(rule->validate(document), [rule, alveolusName, descriptorName](
                                                           const std::vector<LintError>& found) {
                Findings out;
                out.reserve(found.size());
                for (const auto& error : found) {
                    // Each finding gets its own shared copy, so it does not depend on the list the
                    // rule returned.
                    out.emplace_back(std::make_shared<const LintError>(error), alveolusName,
                                     descriptorName, rule->remediation(), rule->name());
                }
                return out;
            });
        }));
    }
    return lang::CompletionFutures::all(results, mergeLists(), true);
}

// Calls the closing step of each selected rule. Neither isEnabled() nor the ignored alveoli and
// descriptors are consulted here, so those lists do not filter these findings.
lang::Future<Findings> LintCommand::Run::afterAll() const {
    std::vector<lang::Future<Findings>> results;
    results.reserve(rules.size());
    for (const auto& rule : rules) {
        results.push_back(lang::CompletionFutures::handled([&] {
            return decorated(
                rule->afterAll(), [rule](const std::vector<ContextualLintError>& found) {
                    Findings out;
                    out.reserve(found.size());
                    for (const auto& error : found) {
                        // No document is at hand in this pass, so the alveolus and descriptor come
                        // from the finding. The copy is made as a ContextualLintError, which keeps
                        // its own equals(), hashCode() and toString() in effect.
                        out.emplace_back(std::make_shared<const ContextualLintError>(error),
                                         error.alveolus(), error.descriptor(), rule->remediation(),
                                         rule->name());
                    }
                    return out;
                });
        }));
    }
    return lang::CompletionFutures::all(results, mergeLists(), true);
}

// Writes the SARIF report unless the option is the literal "false". It needs the complete list of
// findings, so it runs after visit() has finished. A failure while building the report keeps its
// own exception; one while writing it is wrapped.
void LintCommand::handleOutput(const Run& run) {
    if (run.output == "false") {
        return;
    }
    // Built before anything is touched: a report that cannot be made leaves no file.
    std::string text =
        run.json->jsonb()->toJson(toSarif(run.errors, run.rules, run.artifacts.snapshot()));
    std::filesystem::path path(run.output);
    try {
        // A bare file name such as "report.json" has no parent path, and there is no folder to
        // create for it.
        if (path.has_parent_path()) {
            std::error_code made;
            std::filesystem::create_directories(path.parent_path(), made);
            // A folder that exists already is not an error for create_directories(), so this is
            // reached only when it could not be made.
            if (made) {
                throw util::IoError("Can't create the folder '" + path.parent_path().string() +
                                    "': " + made.message());
            }
        }
        AuthoringFiles::replace(path, text);
    } catch (const std::exception&) {
        // The original exception travels along as the cause, while the message names the report
        // path.
        throw util::InvalidStateError("Cannot write the lint report '" + path.string() + "'",
                                      std::current_exception());
    }
}

// Ends the run in one of three ways: a short message when nothing was found, a LintErrors
// exception when at least one finding reaches the fail level, or a log of all the findings when
// none does.
void LintCommand::postProcess(const Run& run) {
    if (run.errors.empty()) {
        run.logger->info("No linting error.");
        return;
    }
    int failAt = getLevel(run.failLevel);
    // The comparison includes the fail level itself: with WARNING as the limit, a WARNING finding
    // is enough to fail.
    bool failing = std::any_of(run.errors.begin(), run.errors.end(), [&](const auto& error) {
        return getLevel(error.error().level()) >= failAt;
    });
    if (failing) {
        // Carries all the findings, also those below the fail level. Nothing is logged here in
        // this case.
        throw LintErrors(run.errors);
    }
    run.logger->info("There are linting errors:");
    // The pointers refer to run.errors, which is not changed during the loop.
    for (const auto* error : logOrder(run.errors)) {
        std::string text = logText(*error, run.showRemediation);
        switch (error->error().level()) {
        case Level::ERROR:
        case Level::OFF:
            run.logger->severe(text);
            break;
        case Level::WARNING:
            run.logger->warning(text);
            break;
        case Level::INFO:
            run.logger->info(text);
            break;
        }
    }
}

// Offers values for three options and an empty list for any other name. Alveolus names depend on
// the other options given, so they are looked up on each call, while the rule names are kept after
// the first successful one.
std::vector<std::string> LintCommand::complete(const std::map<std::string, std::string>& options,
                                               const std::string& optionName) {
    if (optionName == "failLevel") {
        return {"INFO", "WARNING", "ERROR", "OFF"};
    }
    if (optionName == "alveolus") {
        return handler_->findCompletionAlveoli(options);
    }
    if (optionName == "ignoredRules") {
        ruleNamesOnce_.run([&] {
            // Filled only once every rule was made: a rule that fails is tried again next time.
            std::vector<std::string> names;
            for (const auto& rule : registry_->all<LintingCheck>()) {
                names.push_back(rule->name());
            }
            // Assigned in one step at the end, so a throw halfway through the loop leaves no
            // partial list behind.
            ruleNames_ = std::move(names);
        });
        return ruleNames_;
    }
    return {};
}

} // namespace kelpforge::core::command::impl::lint
