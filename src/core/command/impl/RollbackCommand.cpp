/*
 * Works out which alveolus should replace each current root, then chains the deletion of the
 * current one with the installation of the other. A replacement comes from the explicit options,
 * from the versions listed by the Maven repository, or from version numbers computed and tried one
 * by one. Steps are linked through futures, so a failed lookup ends that root's chain before its
 * deletion starts. Version choice is kept in static functions that need no service, while the
 * asynchronous methods around them do the loading. One archive cache is shared by the deletions
 * and installations of a run.
 */
#include "core/command/impl/RollbackCommand.hpp"

#include "core/command/impl/ApplyCommand.hpp"
#include "core/command/impl/DeleteCommand.hpp"
#include "core/configuration/Conversions.hpp"
#include "core/lang/CompletionFutures.hpp"
#include "core/service/Scheduler.hpp"
#include "core/service/maven/Maven.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"
#include "logging/TavoroLoggers.hpp"

#include <chrono>
#include <exception>
#include <tuple>
#include <utility>

namespace kelpforge::core::command::impl {

using lang::Future;
using lang::Unit;
namespace text = util::text;

namespace {

// An alveolus without a name becomes the text "null". It splits into a single piece, so such an
// alveolus takes the computed-version path and not the repository one.
std::string nameOf(const descriptor::Manifest::Alveolus& alveolus) {
    return alveolus.getName().value_or("null");
}

} // namespace

RollbackCommand::RollbackCommand(service::Registry& registry)
    : visitor_(registry), archives_(registry), maven_(registry), versioning_(registry),
      apply_(registry), delete_(registry), scheduler_(registry),
      log_(logging::TavoroLoggers::getLogger(kClassName)) {}

// The table is built once, on the first call, and shared afterwards. Defaults are given here as
// text and again as member initialisers in the header; keep both in step when changing one.
const configuration::OptionTable<RollbackCommand>& RollbackCommand::options() {
    using configuration::option;
    static const configuration::OptionTable<RollbackCommand> table{
        kClassName,
        {option(&RollbackCommand::alveolus_, "alveolus", "kelpforge.rollback.alveolus", "auto",
                "Alveolus name to rollback, in its deployed version. When set to `auto`, it will "
                "rollback all manifests found in the classpath."),
         option(&RollbackCommand::manifest_, "manifest", "kelpforge.rollback.manifest", "skip",
                "Manifest to load the current alveolus from (a file path or inline), also used to "
                "find the previous alveolus guessed from the repository versions. Ignored if set "
                "to `skip`."),
         option(&RollbackCommand::from_, "from", "kelpforge.rollback.from", "auto",
                "Root dependency to download to get the manifest of the current alveolus. If set "
                "to `auto` it is assumed to be present in current classpath."),
         option(&RollbackCommand::previousAlveolus_, "previousAlveolus",
                "kelpforge.rollback.previousAlveolus", "auto",
                "Alveolus to install instead of the current one. `auto` derives it from the "
                "current alveolus."),
         option(&RollbackCommand::previousManifest_, "previousManifest",
                "kelpforge.rollback.previousManifest", "skip",
                "Manifest of the previous alveolus (a file path or inline). Ignored if set to "
                "`skip`."),
         option(&RollbackCommand::previousFrom_, "previousFrom", "kelpforge.rollback.previousFrom",
                "auto",
                "Root dependency to download to get the manifest of the previous alveolus. If "
                "set to `auto` it is assumed to be present in current classpath."),
         option(&RollbackCommand::useMavenVersioning_, "useMavenVersioning",
                "kelpforge.rollback.useMavenVersioning", "true",
                "When the previous alveolus is derived and the current name is "
                "`group:artifact:version`, ask the release repository which versions exist; "
                "otherwise previous versions are computed from the current one."),
         option(&RollbackCommand::gracePeriodSeconds_, "gracePeriodSeconds",
                "kelpforge.rollback.gracePeriodSeconds", "<unset>",
                "Grace period of the delete requests of the current version, in seconds. "
                "`<unset>` keeps the cluster's default."),
         option(&RollbackCommand::awaitTimeout_, "awaitTimeout", "kelpforge.rollback.awaitTimeout",
                "120000",
                "How many milliseconds to wait for the deleted objects to be gone before "
                "installing the previous version; below 1 means no wait."),
         option(&RollbackCommand::pause_, "pause", "kelpforge.rollback.pause", "0",
                "Pause in milliseconds between the end of the deletion and the installation; "
                "below 1 means none.")}};
    return table;
}

// Only two options offer proposals: the fixed boolean words, and the alveolus names the visitor
// can find from the options typed so far. For the others the list is empty.
std::vector<std::string>
RollbackCommand::complete(const std::map<std::string, std::string>& options,
                          const std::string& optionName) {
    if (optionName == "useMavenVersioning") {
        return {"false", "true"};
    }
    if (optionName == "alveolus") {
        return visitor_->findCompletionAlveoli(options);
    }
    return {};
}

// Starts one chain per root without waiting for the previous root to finish, so roots have no
// guaranteed order between them. Within one root the order is strict: lookup, deletion, pause,
// installation.
Future<Unit> RollbackCommand::execute() {
    auto cache = archives_->newCache();
    return visitor_->findRootAlveoli(from_, manifest_, alveolus_)
        .compose([this, cache](const std::vector<ManifestAndAlveolus>& roots) {
            std::vector<Future<Unit>> rollbacks;
            rollbacks.reserve(roots.size());
            for (const auto& root : roots) {
                rollbacks.push_back(lang::CompletionFutures::handled([&] {
                    // The continuation keeps its own copy of the root and of the cache pointer,
                    // because it can run after this loop and the vector of roots are gone.
                    return findPreviousVersion(root).compose(
                        [this, cache, root](const ManifestAndAlveolus& previous) {
                            return rollback(cache, RollbackPair(root, previous));
                        });
                }));
            }
            // The number of finished rollbacks is of no use to the caller, so the count is dropped
            // for a plain completion.
            return lang::CompletionFutures::all(rollbacks, lang::collectors::counting<Unit>(), true)
                .then([](const int64_t&) { return Unit{}; });
        });
}

// Changing any one of the three previous options from its default turns guessing off, and the
// other two are then used with their current values.
Future<RollbackCommand::ManifestAndAlveolus>
RollbackCommand::findPreviousVersion(const ManifestAndAlveolus& root) {
    if (previousFrom_ == "auto" && previousManifest_ == "skip" && previousAlveolus_ == "auto") {
        return guessPreviousVersion(root.getAlveolus());
    }
    return visitor_->findRootAlveoli(previousFrom_, previousManifest_, previousAlveolus_)
        .then([](const std::vector<ManifestAndAlveolus>& found) {
            // An explicit choice has to match exactly one alveolus. Finding none is rejected by
            // the same error as finding several, with an empty list of names in the message.
            if (found.size() != 1) {
                std::vector<std::string> names;
                names.reserve(found.size());
                for (const auto& candidate : found) {
                    names.push_back(nameOf(candidate.getAlveolus()));
                }
                throw util::InvalidArgumentError("Ambiguous previous version, found: " +
                                                 text::join(names, ", "));
            }
            return found.front();
        });
}

// Chooses between two ways of guessing. A name such as g:a:1.2.0 can be looked up in the
// repository; any other name, or a disabled useMavenVersioning, leads to versions computed from
// the current one.
Future<RollbackCommand::ManifestAndAlveolus>
RollbackCommand::guessPreviousVersion(const Manifest::Alveolus& alveolus) {
    std::string name = nameOf(alveolus);
    log_->info([&] {
        std::string message = "Looking for previous version of '" + name + "'";
        if (alveolus.getVersion()) {
            message += " (version=" + *alveolus.getVersion() + ")";
        }
        return message;
    });
    auto parts = text::split(name, ':');
    if (useMavenVersioning_ && parts.size() >= 3) {
        // With g:a:1.2.0 and the listed versions 1.1.0 and 1.2.0, the third piece becomes 1.1.0
        // and the alveolus g:a:1.1.0 is searched. Pieces after the third are kept. The lambda is
        // mutable because it rewrites its own copy of the pieces.
        return maven_->findAvailableVersions(parts[0], parts[1])
            .compose([this, alveolus, parts](const std::vector<std::string>& versions) mutable {
                parts[2] = matchPreviousVersion(alveolus, versions);
                std::string previousName = text::join(parts, ":");
                // Has to come after the third piece was replaced, since the location takes its
                // version from there.
                std::string previousFrom = findPreviousFrom(parts);
                return visitor_->findRootAlveoli(previousFrom, manifest_, previousName)
                    .then([alveolus](const std::vector<ManifestAndAlveolus>& found) {
                        if (found.empty()) {
                            throw util::InvalidArgumentError("Can't find previous version of " +
                                                             alveolus.toString());
                        }
                        return found.front();
                    });
            });
    }
    auto versioning = versioning_.get();
    auto version = versioning->toSemanticVersion(versioning->findVersion(alveolus));
    return tryToFindPreviousVersion(alveolus, previousVersionsOf(version));
}

// Adds to previousRelease the lookup of the current version and an error that lists what was
// available, so a user can see why nothing suited.
std::string RollbackCommand::matchPreviousVersion(const Manifest::Alveolus& alveolus,
                                                  const std::vector<std::string>& versions) const {
    auto previous = previousRelease(versioning_->findVersion(alveolus), versions);
    if (!previous) {
        throw util::InvalidArgumentError("Can't find previous version of " + alveolus.toString() +
                                         " among the released versions [" +
                                         text::join(versions, ", ") + "]");
    }
    return *previous;
}

std::optional<std::string>
RollbackCommand::previousRelease(const std::string& current,
                                 const std::vector<std::string>& versions) {
    // A local instance is used because this function is static and has no access to the command's
    // own service.
    service::recipe::VersioningService versioning;
    // Tuples compare field by field as numbers, so 1.10.0 ranks above 1.9.0, which a comparison of
    // texts would reverse.
    auto key = [](const SemanticVersion& v) {
        return std::make_tuple(v.getMajor(), v.getMinor(), v.getPatch());
    };
    // Parsed outside the try block on purpose of the result: an unreadable current version raises
    // an error to the caller, while an unreadable listed one is merely skipped.
    auto currentKey = key(versioning.toSemanticVersion(current));
    std::optional<std::string> best;
    std::optional<SemanticVersion> bestVersion;
    for (const auto& listed : versions) {
        std::optional<SemanticVersion> parsed;
        try {
            parsed = versioning.toSemanticVersion(listed);
        } catch (const util::InvalidArgumentError&) {
            continue; // a qualified version (snapshot, release candidate) is no release
        }
        // 1.2 and 1.2.0 are the same version: the current one is never its own previous.
        if (parsed->getMajor() < 0 || parsed->getMinor() < 0 || parsed->getPatch() < 0 ||
            key(*parsed) >= currentKey) {
            continue;
        }
        // Keeps the highest version seen so far, whatever the order of the list. For a current
        // 1.2.0 and the list 1.1.9, 1.3.0, 1.1.10, the first is kept, the second was skipped
        // above, and the third wins. The comparison is strict, so of two equal versions the one
        // listed first stays, in its original spelling.
        if (!bestVersion || key(*parsed) > key(*bestVersion)) {
            best = listed;
            bestVersion = parsed;
        }
    }
    return best;
}

// Moves the root dependency to the version being looked for: with from set to g:b:1.2.0 and a
// third piece of 1.1.0, the result is g:b:1.1.0. Later pieces of the dependency are kept. When
// either side has fewer than three pieces there is no version to swap, and the result is auto.
std::string RollbackCommand::findPreviousFrom(const std::vector<std::string>& parts) const {
    if (from_ == "auto") {
        return "auto";
    }
    auto fromParts = text::split(from_, ':');
    if (fromParts.size() >= 3 && parts.size() >= 3) {
        fromParts[2] = parts[2];
        return text::join(fromParts, ":");
    }
    log_->finest([] { return "Can't determine previousFrom, using auto"; });
    return "auto";
}

// Steps back by one patch if there is one to take off, otherwise by one minor. The major is never
// lowered, so 2.0.0 has no candidate at all. The subtraction is done in 64 bits so that it can't
// overflow, whatever the 32-bit input.
std::vector<std::string> RollbackCommand::candidateVersions(int32_t major, int32_t minor,
                                                            int32_t patch, bool hasPatch) {
    // Segments as numbers; the current version itself (M.m.0 for M.m) is never a candidate.
    std::vector<std::vector<int64_t>> segments;
    // 1.2.3 gives 1.2.2 and nothing else.
    if (hasPatch && patch != 0) {
        segments.push_back({major, minor, int64_t{patch} - 1});
    } else if (hasPatch) {
        // 1.2.0 gives 1.1.0; the last patch of the 1.1 line isn't known here.
        segments.push_back({major, int64_t{minor} - 1, 0});
    } else {
        // 1.2 gives 1.1.0 and then 1.1, since the earlier version may be written either way. This
        // order is the order in which they are tried.
        segments.push_back({major, int64_t{minor} - 1, 0});
        segments.push_back({major, int64_t{minor} - 1});
    }
    std::vector<std::string> out;
    for (const auto& version : segments) {
        bool negative = false;
        std::vector<std::string> pieces;
        for (int64_t segment : version) {
            negative = negative || segment < 0;
            pieces.push_back(std::to_string(segment));
        }
        // One negative segment discards the whole candidate: 1.0 yields 1.-1.0 and 1.-1, both
        // dropped, which leaves the list empty.
        if (!negative) {
            out.push_back(text::join(pieces, "."));
        }
    }
    return out;
}

// Warns when the computed candidates are less certain. From 1.2.0 the only candidate is 1.1.0,
// even if 1.1.7 was released in between.
std::vector<std::string> RollbackCommand::previousVersionsOf(const SemanticVersion& version) const {
    if (version.isHasPatch() && version.getPatch() == 0) {
        log_->warning("Will potentially rollback to a too old version since patch version is 0");
    } else if (!version.isHasPatch()) {
        log_->warning("Will test previous versions with and without patch version since it is "
                      "missing in the deployed alveolus");
    }
    auto candidates = candidateVersions(version.getMajor(), version.getMinor(), version.getPatch(),
                                        version.isHasPatch());
    log_->finest(
        [&] { return "Will test previous versions: [" + text::join(candidates, ", ") + "]"; });
    return candidates;
}

// Tries the first candidate and calls itself with the rest until one is found. The list is taken
// by value, so each step owns what it has left. It gets shorter at every step, which ends the
// recursion, and an empty list, even at the first call, gives a failed future.
Future<RollbackCommand::ManifestAndAlveolus>
RollbackCommand::tryToFindPreviousVersion(const Manifest::Alveolus& alveolus,
                                          std::vector<std::string> candidates) {
    if (candidates.empty()) {
        return Future<ManifestAndAlveolus>::failed(
            util::InvalidArgumentError("Can't find previous version of " + alveolus.toString()));
    }
    std::string version = candidates.front();
    candidates.erase(candidates.begin());
    log_->finest(
        [&] { return "Testing version='" + version + "' for '" + nameOf(alveolus) + "'"; });
    return lang::CompletionFutures::handled([&] { return findVersionOf(alveolus, version); })
        .handle([log = log_](const std::optional<ManifestAndAlveolus>* found,
                             const std::exception_ptr& error) {
            // A lookup that fails counts as not found, so one missing version doesn't stop the
            // search. The error is only logged, at the finest level. It has to be tested first,
            // because the result may only be read when there is no error.
            if (error) {
                log->log(logging::Level::FINEST, util::errors::message(error), error);
                return std::optional<ManifestAndAlveolus>{};
            }
            return *found;
        })
        .compose([this, alveolus,
                  rest = std::move(candidates)](const std::optional<ManifestAndAlveolus>& found) {
            if (found) {
                return Future<ManifestAndAlveolus>::completed(*found);
            }
            return tryToFindPreviousVersion(alveolus, rest);
        });
}

// Loads what the sources hold under the candidate's name and keeps the first entry whose version
// really is the wanted one. For g:a:1.2.0 and candidate 1.1.0, it searches for g:a:1.1.0.
Future<std::optional<RollbackCommand::ManifestAndAlveolus>>
RollbackCommand::findVersionOf(const Manifest::Alveolus& alveolus, const std::string& version) {
    // The candidate is looked up where the repository path would look for the previous
    // version: its coordinates (and `from`) carry the candidate, the name alone otherwise.
    auto parts = text::split(nameOf(alveolus), ':');
    std::string location = "auto";
    if (parts.size() >= 3) {
        parts[2] = version;
        location = findPreviousFrom(parts);
    }
    return visitor_->findRootAlveoli(location, manifest_, text::join(parts, ":"))
        .then([this, version](const std::vector<ManifestAndAlveolus>& found) {
            // A name without coordinates is searched unchanged, so the result can be the current
            // version itself. Without this check the rollback could delete an alveolus and install
            // the same one again.
            for (const auto& candidate : found) {
                if (sameVersion(candidate.getAlveolus(), version)) {
                    return std::optional<ManifestAndAlveolus>(candidate);
                }
            }
            return std::optional<ManifestAndAlveolus>{};
        });
}

// Compares numbers and not texts, so 1.1 matches 1.1.0. A version that can't be read as a semantic
// one counts as different, which makes the search go on instead of failing.
bool RollbackCommand::sameVersion(const Manifest::Alveolus& alveolus,
                                  const std::string& version) const {
    auto versioning = versioning_.get();
    try {
        auto found = versioning->toSemanticVersion(versioning->findVersion(alveolus));
        auto wanted = versioning->toSemanticVersion(version);
        return found.getMajor() == wanted.getMajor() && found.getMinor() == wanted.getMinor() &&
               found.getPatch() == wanted.getPatch();
    } catch (const util::InvalidArgumentError&) {
        return false;
    }
}

// Both roots must already be resolved, because the deletion is started without any further check
// of the replacement.
Future<Unit> RollbackCommand::rollback(const std::shared_ptr<Cache>& cache,
                                       const RollbackPair& pair) {
    const ManifestAndAlveolus& current = *pair.first();
    ManifestAndAlveolus previous = *pair.second();
    // The timeout conversion and the lookup of both commands and the scheduler come before the
    // deletion, so an error in any of them leaves the current version in place.
    int32_t awaitMs =
        configuration::conversions::toInt32(awaitTimeout_, "kelpforge.rollback.awaitTimeout");
    auto deletion = delete_.get();
    auto installation = apply_.get();
    std::shared_ptr<lang::ScheduledExecutor> scheduler;
    // The scheduler is fetched only for a pause of at least 1 ms. A null pointer tells the later
    // step that there is no pause.
    if (pause_ >= 1) {
        scheduler = scheduler_->scheduledExecutorService();
    }
    return deletion
        ->doDelete(cache, current.getManifest(), current.getAlveolus(), gracePeriodSeconds_,
                   awaitMs, current.isFromDownloadedBundle())
        .compose([scheduler, pause = pause_](const Unit&) {
            if (!scheduler) {
                return Future<Unit>::completed(Unit{});
            }
            // No thread sleeps: the scheduler only lets the rollback go on after the pause.
            return scheduler->schedule(std::chrono::milliseconds(pause), [] {}).future();
        })
        .compose([installation, cache, previous](const Unit&) {
            // Reached only if the deletion and the pause succeeded; after a failure the previous
            // version isn't applied.
            return installation->doApply(true, true, cache, previous);
        })
        // Both commands are ours for this run only: they stay alive until their work is done.
        .whenComplete([deletion, installation](const Unit*, const std::exception_ptr&) {});
}

} // namespace kelpforge::core::command::impl
