/*
 * Deletes the cluster objects that the selected root alveoli describe. The roots are looked up
 * from the options, and for each one a walk collects descriptors, the collected list is reversed,
 * and the delete requests are then sent as a chain of steps. When a wait is asked for, a polling
 * loop follows that queries all descriptors of that root until each object answers 404 or a
 * deadline passes. The work after the root lookup holds shared copies of the services and lists it
 * needs, so it does not reach back into the command object.
 */
#include "core/command/impl/DeleteCommand.hpp"

#include "core/kube/KubeClient.hpp"
#include "core/kube/SecretMasker.hpp"
#include "core/lang/CompletionFutures.hpp"
#include "core/service/Scheduler.hpp"
#include "core/service/alveolus/ConditionAwaiter.hpp"
#include "core/service/recipe/VersioningService.hpp"
#include "core/util/Errors.hpp"
#include "logging/TavoroLoggers.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>

namespace kelpforge::core::command::impl {

using service::alveolus::AlveolusHandler;

namespace {

// The grace period sent on every request: "<unset>" sends none (negative), anything else must
// be a decimal integer.
int32_t toGracePeriod(const std::string& text) {
    if (text == configuration::kUnset) {
        return -1;
    }
    auto value = service::recipe::VersioningService::parseInteger(text);
    if (!value) {
        throw util::InvalidArgumentError("Invalid kelpforge.delete.gracePeriodSeconds '" + text +
                                         "': expected \"<unset>\" or an integer");
    }
    return *value;
}

// Only a 2xx or a 404 (already gone) means the object is being removed; anything else is the
// cluster refusing it, which must not pass for a deletion.
void checkDeleted(const std::vector<http::HttpResponsePtr>& responses) {
    // The first refused response ends the loop by throwing: with statuses 200, 404, 403 the first
    // two pass and the third one is reported.
    for (const auto& response : responses) {
        int status = response->statusCode();
        if ((status >= 200 && status <= 299) || status == 404) {
            continue;
        }
        // The response body enters the message only through the masker, since the text of an error
        // can end up in logs.
        throw util::InvalidStateError("Deletion failed " + response->toString() + ":\n" +
                                      kube::SecretMasker::maskedBody(*response));
    }
}

// What the re-checks need, held by every pending re-check rather than the command object.
struct Recheck {
    std::shared_ptr<kube::KubeClient> kube;
    std::shared_ptr<lang::ScheduledExecutor> scheduler;
    std::shared_ptr<logging::TavoroLogger> log;
    // Copied when the context is built, so a later setRecheckInterval() does not change a wait
    // that is already running.
    std::chrono::milliseconds interval;
};

// A descriptor counts as gone only when every object of its text answers 404: one object
// still there keeps the whole wait going.
lang::Future<bool> isPresent(kube::KubeClient& kube, const AlveolusHandler::LoadedDescriptor& d) {
    return kube.getResources(d.getContent(), d.getExtension())
        .then([](const std::vector<http::JsonHttpResponse>& responses) {
            // Any status but 404 counts as present, a 403 or 500 included, so an unclear answer
            // prolongs the wait rather than ending it. An empty response list gives false, meaning
            // gone.
            return std::any_of(responses.begin(), responses.end(),
                               [](const auto& response) { return response.statusCode() != 404; });
        });
}

// Runs one round: it queries all descriptors, then either completes with true, fails because the
// deadline has passed, or schedules the next round and returns a future that follows it. The
// future does not complete with false, so callers only have to tell success from failure.
lang::Future<bool> recheck(const std::shared_ptr<const Recheck>& context,
                           const DeleteCommand::Descriptors& descriptors,
                           DeleteCommand::Clock::time_point deadline, int32_t awaitMs) {
    std::vector<lang::Future<bool>> checks;
    checks.reserve(descriptors->size());
    for (const auto& descriptor : *descriptors) {
        // The lambda borrows the context and the loop variable by reference, so it has to be
        // called within this iteration and must not be stored for later.
        checks.push_back(lang::CompletionFutures::handled(
            [&] { return isPresent(*context->kube, descriptor); }));
    }
    return lang::CompletionFutures::all(checks, lang::collectors::toList<bool>(), true)
        .handle([](const std::vector<bool>* answers, const std::exception_ptr& error) {
            // A failed query only shows in the counts of the progress text.
            return error || answers == nullptr ? std::vector<bool>{} : *answers;
        })
        .compose([context, descriptors, deadline,
                  awaitMs](const std::vector<bool>& answers) -> lang::Future<bool> {
            auto present = std::count(answers.begin(), answers.end(), true);
            // The size test is what keeps a failed round from passing for success: a failed query
            // leaves an empty list, in which nothing is present either. With 3 descriptors that
            // gives 0 answers against 3, and the wait goes on. An empty descriptor list completes
            // at once.
            if (answers.size() == descriptors->size() && present == 0) {
                return lang::Future<bool>::completed(true);
            }
            // With 3 descriptors of which 2 remain this reads "(2/3, expected 3).", and after a
            // failed query "(0/0, expected 3).".
            std::string progress = "(" + std::to_string(present) + "/" +
                                   std::to_string(answers.size()) + ", expected " +
                                   std::to_string(descriptors->size()) + ").";
            // The deadline is tested only after a round, so there is at least one check, and the
            // failure may come later than awaitMs. With 12000 ms and a 5 s interval, quick rounds
            // run at about 0, 5, 10 and 15 s, and the last one gives up.
            if (DeleteCommand::Clock::now() > deadline) {
                return lang::Future<bool>::failed(
                    util::InvalidStateError("Deletion didn't complete in " +
                                            std::to_string(awaitMs) + "ms, giving up " + progress));
            }
            context->log->info([&] {
                return "Waiting 5 more seconds before testing if all descriptors were deleted " +
                       progress;
            });
            // The scheduled task keeps its own copy of this promise, and following the next round
            // is what completes the future returned below.
            lang::Promise<bool> pending;
            try {
                // Going through the scheduler frees the thread during the pause and starts each
                // round from a fresh task, so a long wait does not nest calls.
                context->scheduler->schedule(
                    context->interval, [context, descriptors, deadline, awaitMs, pending] {
                        pending.follow(recheck(context, descriptors, deadline, awaitMs));
                    });
            } catch (...) {
                // If the scheduler refuses the task, no later round would complete the promise, so
                // the error is put on it here and the caller does not wait forever.
                pending.fail(std::current_exception());
            }
            return pending.future();
        });
}

} // namespace

DeleteCommand::DeleteCommand(service::Registry& registry)
    : visitor_(registry), archives_(registry), kube_(registry), conditionAwaiter_(registry),
      scheduler_(registry), log_(logging::TavoroLoggers::getLogger(kClassName)) {}

const configuration::OptionTable<DeleteCommand>& DeleteCommand::options() {
    using configuration::option;
    // Built once, on the first call. The defaults repeat the field initialisers in the header, so
    // both places have to change together. The grace period and the await timeout are bound as
    // text because "<unset>" is a legal value for them.
    static const configuration::OptionTable<DeleteCommand> table{
        kClassName,
        {option(&DeleteCommand::alveolus_, "alveolus", "kelpforge.delete.alveolus", "auto",
                "Alveolus name to delete. When set to `auto`, it will delete all manifests found "
                "in the classpath. If you set manifest option, alveolus is set to `auto` and "
                "there is a single alveolus in it, this will default to it instead of using "
                "classpath deployment."),
         option(&DeleteCommand::manifest_, "manifest", "kelpforge.delete.manifest", "skip",
                "Manifest to load to start to delete (a file path or inline). This optional "
                "setting mainly enables to use dependencies easily. Ignored if set to `skip`."),
         option(&DeleteCommand::from_, "from", "kelpforge.delete.from", "auto",
                "Root dependency to download to get the manifest. If set to `auto` it is assumed "
                "to be present in current classpath."),
         option(&DeleteCommand::excludedDescriptors_, "excludedDescriptors",
                "kelpforge.delete.excludedDescriptors", "none",
                "Enables to exclude descriptors from the command line. `none` to ignore. Value "
                "is comma separated. Note that using this setting, location is set to `*` so "
                "only the name is matched."),
         option(&DeleteCommand::excludedLocations_, "excludedLocations",
                "kelpforge.delete.excludedLocations", "none",
                "Enables to exclude locations (descriptor is set to `*`) from the command line. "
                "`none` to ignore. Value is comma separated."),
         option(&DeleteCommand::gracePeriodSeconds_, "gracePeriodSeconds",
                "kelpforge.delete.gracePeriodSeconds", "<unset>",
                "Grace period in seconds put on every delete request. `<unset>` sends none (the "
                "cluster default applies), `0` deletes at once."),
         option(&DeleteCommand::awaitTimeout_, "awaitTimeout", "kelpforge.delete.awaitTimeout",
                "<unset>",
                "If an integer of at least 1, how many milliseconds to wait, after the last "
                "delete request, for every deleted object to be gone. Anything else: no wait."),
         option(&DeleteCommand::descriptorAwaitTimeout_, "descriptorAwaitTimeout",
                "kelpforge.delete.descriptorAwaitTimeout", "60000",
                "For descriptors with `awaitOnDelete` = `true` the max duration the test can "
                "last.")}};
    return table;
}

std::vector<std::string> DeleteCommand::complete(const std::map<std::string, std::string>& options,
                                                 const std::string& optionName) {
    if (optionName == "alveolus") {
        // The options typed so far are passed on for the visitor to work out the names; every
        // other option name gets an empty list.
        return visitor_->findCompletionAlveoli(options);
    }
    return {};
}

lang::Future<lang::Unit> DeleteCommand::execute() {
    // One new cache is made for each run and shared by the walks of all roots.
    return internalDelete(from_, manifest_, alveolus_, gracePeriodSeconds_, awaitTimeout_,
                          archives_->newCache());
}

lang::Future<lang::Unit> DeleteCommand::internalDelete(const std::string& from,
                                                       const std::string& manifest,
                                                       const std::string& alveolus,
                                                       const std::string& gracePeriodSeconds,
                                                       const std::string& awaitTimeout,
                                                       const std::shared_ptr<Cache>& cache) {
    // Text that is not an integer becomes 0, which means no wait: "250" gives 250 and "<unset>"
    // gives 0. This differs from the grace period, where a bad text is an error.
    int32_t awaitMs = service::recipe::VersioningService::parseInteger(awaitTimeout).value_or(0);
    // The continuation uses the command itself to start the deletions, so the command must stay
    // alive until the roots are found. The exclusions are copied at the time of the call.
    return visitor_->findRootAlveoli(from, manifest, alveolus)
        .compose([this, cache, gracePeriodSeconds, awaitMs, excludedLocations = excludedLocations_,
                  excludedDescriptors = excludedDescriptors_](
                     const std::vector<AlveolusHandler::ManifestAndAlveolus>& roots) {
            std::vector<lang::Future<lang::Unit>> deletions;
            deletions.reserve(roots.size());
            for (const auto& found : roots) {
                auto root = found.exclude(excludedLocations, excludedDescriptors);
                // Roots are started one after the other without waiting for the previous one to
                // finish, so the reverse order holds inside a root but not between two roots. The
                // lambda borrows the root by reference and has to run within this iteration.
                deletions.push_back(lang::CompletionFutures::handled([&] {
                    return doDelete(cache, root.getManifest(), root.getAlveolus(),
                                    gracePeriodSeconds, awaitMs, root.isFromDownloadedBundle());
                }));
            }
            return lang::CompletionFutures::all(deletions, lang::collectors::toList<lang::Unit>(),
                                                true)
                .then([](const std::vector<lang::Unit>&) { return lang::Unit{}; });
        });
}

// Works in phases: walk and collect, reverse, delete step by step, then wait if asked. No delete
// request is sent by this code until the walk has succeeded, so an error found while preparing the
// descriptors stops it before the first deletion.
lang::Future<lang::Unit> DeleteCommand::doDelete(const std::shared_ptr<Cache>& cache,
                                                 const descriptor::Manifest& manifest,
                                                 const descriptor::Manifest::Alveolus& alveolus,
                                                 const std::string& gracePeriodSeconds,
                                                 int32_t awaitMs, bool rootFromDownloadedBundle) {
    struct Collected {
        std::mutex lock; // guards list: the walk hands descriptors over from several threads
        std::vector<LoadedDescriptor> list;
    };
    // Shared by the walk's callback and the continuation after it, since this method returns
    // before either is done.
    auto collected = std::make_shared<Collected>();
    // The services and the timeout are taken here, before the walk, so that none of the
    // continuations below needs the command object.
    auto kube = kube_.get();
    auto awaiter = conditionAwaiter_.get();
    auto scheduler = scheduler_->scheduledExecutorService();
    int64_t descriptorTimeout = descriptorAwaitTimeout_;
    auto context =
        std::make_shared<const Recheck>(Recheck{kube, scheduler, log_, recheckInterval_});

    AlveolusHandler::DescriptorCallback collect =
        [collected](const AlveolusHandler::AlveolusContext&, const LoadedDescriptor& descriptor) {
            std::lock_guard guard(collected->lock);
            // The callback only borrows the descriptor, so the list keeps a copy. The completed
            // future lets the walk go on at once.
            collected->list.push_back(descriptor);
            return lang::Future<lang::Unit>::completed(lang::Unit{});
        };
    return visitor_
        ->executeOnceOnAlveolus(std::string("Deleting"), manifest, alveolus, nullptr,
                                std::move(collect), cache, nullptr, "deleted",
                                rootFromDownloadedBundle)
        .compose([collected, kube, awaiter, scheduler, descriptorTimeout, context,
                  gracePeriodSeconds, awaitMs](const lang::Unit&) {
            std::vector<LoadedDescriptor> reversed;
            {
                std::lock_guard guard(collected->lock);
                // Moves the descriptors out back to front: a walk that gave A, B, C leaves C, B, A
                // to delete. The collected list is not read again after this.
                reversed.assign(std::make_move_iterator(collected->list.rbegin()),
                                std::make_move_iterator(collected->list.rend()));
            }
            // The vector is const and shared because the steps, their error handlers and the
            // re-checks refer to descriptors by index; changing its order or size would make them
            // name the wrong one.
            auto descriptors =
                std::make_shared<const std::vector<LoadedDescriptor>>(std::move(reversed));
            std::vector<lang::CompletionFutures::Step> steps;
            steps.reserve(descriptors->size());
            for (size_t at = 0; at < descriptors->size(); ++at) {
                // The next request waits for this descriptor's await: what it deletes may
                // depend on this object being gone. The steps name the descriptor by its place:
                // a copy in each held its whole text.
                steps.emplace_back([kube, awaiter, scheduler, descriptorTimeout, descriptors, at,
                                    gracePeriodSeconds] {
                    const LoadedDescriptor& descriptor = (*descriptors)[at];
                    // Parsed within the step, before its request is made. An invalid text
                    // therefore raises once a step runs, and a tree without descriptors does not
                    // look at it.
                    int32_t grace = toGracePeriod(gracePeriodSeconds);
                    lang::Future<lang::Unit> sent;
                    // deleteResources() may throw before it gives a future. Turning that into a
                    // failed future sends both kinds of error through the one handler below that
                    // adds the descriptor's name.
                    try {
                        sent = kube->deleteResources(descriptor.getContent(),
                                                     descriptor.getExtension(), grace)
                                   .then([](const std::vector<http::HttpResponsePtr>& responses) {
                                       checkDeleted(responses);
                                       return lang::Unit{};
                                   });
                    } catch (...) {
                        sent = lang::Future<lang::Unit>::failed(std::current_exception());
                    }
                    // A text that cannot be read is named by its descriptor, as apply names it.
                    auto deleted = sent.exceptionally(
                        [descriptors, at](std::exception_ptr error) -> lang::Unit {
                            // The handler throws again instead of returning, so the failure stays
                            // a failure and does not let the step pass as done.
                            std::rethrow_exception(
                                AlveolusHandler::namingDescriptor(error, (*descriptors)[at]));
                        });
                    // Without awaitOnDelete the step ends once the request is answered, even if
                    // the object is still terminating in the cluster.
                    if (!descriptor.getConfiguration().isAwaitOnDelete()) {
                        return deleted;
                    }
                    return deleted.compose([awaiter, scheduler, descriptorTimeout, descriptors,
                                            at](const lang::Unit&) {
                        // Runs only after an accepted deletion, and each awaited descriptor gets
                        // the full timeout for itself, so several of them can add up.
                        return awaiter->await("delete", (*descriptors)[at], scheduler,
                                              descriptorTimeout);
                    });
                });
            }
            return lang::CompletionFutures::chain(std::move(steps), true)
                .compose([context, descriptors, awaitMs](bool) -> lang::Future<lang::Unit> {
                    if (awaitMs < 1 || descriptors->empty()) {
                        return lang::Future<lang::Unit>::completed(lang::Unit{});
                    }
                    // The clock starts after the last step, so time spent on the requests and on
                    // the awaits of single descriptors does not count. Each root computes its own
                    // deadline.
                    auto deadline = Clock::now() + std::chrono::milliseconds(awaitMs);
                    return recheck(context, descriptors, deadline, awaitMs).then([](bool) {
                        return lang::Unit{};
                    });
                });
        });
}

// Runs the same polling loop for a list and a deadline chosen by the caller. The context built
// here holds all that the loop needs, so the returned future does not depend on the command
// staying alive.
lang::Future<bool> DeleteCommand::testIfDeletedOrAwait(const Descriptors& descriptors,
                                                       Clock::time_point deadline,
                                                       int32_t awaitMs) {
    auto context = std::make_shared<const Recheck>(
        Recheck{kube_.get(), scheduler_->scheduledExecutorService(), log_, recheckInterval_});
    return recheck(context, descriptors, deadline, awaitMs);
}

} // namespace kelpforge::core::command::impl
