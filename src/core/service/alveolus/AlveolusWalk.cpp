#include "core/lang/CompletionFutures.hpp"
#include "core/lang/placeholder/SubstitutorProducer.hpp"
#include "core/service/alveolus/AlveolusHandler.hpp"
#include "core/service/alveolus/ConditionEvaluator.hpp"
#include "core/util/Errors.hpp"

#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace kelpforge::core::service::alveolus {

using descriptor::Manifest;
using lang::CompletionFutures;
using lang::Future;
using lang::Promise;
using lang::Unit;

namespace {

// Bad input found while a descriptor is handled (its text does not parse, say) names the
// descriptor: the reader's line and column alone do not say which file of the recipe it is.
Future<Unit> namedBy(const Future<Unit>& result, std::string where) {
    return result.exceptionally([where = std::move(where)](std::exception_ptr error) -> Unit {
        std::rethrow_exception(AlveolusHandler::namingDescriptor(std::move(error), where));
    });
}

// Runs walk steps at once while few of them are nested on this thread, else queues them for the
// outermost one to run after it has unwound. Continuations run on the completing thread, so
// without it a walk whose steps complete at once (dry run, local bundles), or a deep tree whose
// leaf completes late, would nest a set of frames per alveolus level.
class Trampoline {
public:
    static constexpr int kMaxNesting = 24;

    // The step's result: started now, or once this thread has unwound; a raise fails it.
    template <class F>
    static Future<Unit> call(F step) {
        Promise<Unit> promise;
        auto result = promise.future();
        run([promise, step = std::move(step)]() mutable {
            try {
                promise.follow(CompletionFutures::handled(step));
            } catch (...) {
                promise.fail(std::current_exception());
            }
        });
        return result;
    }

    // The step once `before` has succeeded (its failure otherwise), run as call() runs it. The
    // continuation itself goes through the trampoline: a step that completes at once would
    // otherwise complete the level above from inside this continuation, one set of frames per
    // level on the way back up the tree.
    template <class F>
    static Future<Unit> after(const Future<Unit>& before, F step) {
        Promise<Unit> promise;
        auto result = promise.future();
        before.onComplete(
            [promise, step = std::move(step)](const Unit*, std::exception_ptr error) mutable {
                run([promise, step = std::move(step), error = std::move(error)]() mutable {
                    if (error) {
                        promise.fail(std::move(error));
                        return;
                    }
                    try {
                        promise.follow(CompletionFutures::handled(step));
                    } catch (...) {
                        promise.fail(std::current_exception());
                    }
                });
            });
        return result;
    }

private:
    struct Local {
        int nesting = 0;
        std::deque<std::function<void()>> queue;
    };

    static Local& local() {
        thread_local Local here;
        return here;
    }

    // Tasks never raise (call() catches everything).
    static void run(std::function<void()> task) {
        Local& here = local();
        if (here.nesting >= kMaxNesting) {
            here.queue.push_back(std::move(task));
            return;
        }
        const bool outermost = here.nesting == 0;
        ++here.nesting;
        task();
        --here.nesting;
        if (!outermost) {
            return;
        }
        while (!here.queue.empty()) {
            auto next = std::move(here.queue.front());
            here.queue.pop_front();
            ++here.nesting;
            next();
            --here.nesting;
        }
    }
};

util::InvalidStateError joinedError(const std::vector<std::exception_ptr>& failures) {
    std::string message;
    for (size_t i = 0; i < failures.size(); ++i) {
        message += (i ? "\n" : "") + util::errors::messageOrType(failures[i]);
    }
    util::InvalidStateError joined(message);
    for (const auto& failure : failures) {
        joined.addSuppressed(failure);
    }
    return joined;
}

template <class T>
std::vector<Future<Unit>> asUnits(const std::vector<Future<T>>& futures) {
    std::vector<Future<Unit>> units;
    units.reserve(futures.size());
    for (const auto& future : futures) {
        units.push_back(future.then([](const T&) {}));
    }
    return units;
}

// Fails with `error`, raised while starting more work, once the work already started has
// completed: alone when all of it succeeded, else joined with every other failure.
Future<Unit> failAfter(const std::vector<Future<Unit>>& started, std::exception_ptr error) {
    if (started.empty()) {
        return Future<Unit>::failed(std::move(error));
    }
    std::vector<Future<std::exception_ptr>> outcomes;
    outcomes.reserve(started.size());
    for (const auto& future : started) {
        outcomes.push_back(
            future.handle([](const Unit*, std::exception_ptr failure) { return failure; }));
    }
    return CompletionFutures::all(outcomes, lang::collectors::toList<std::exception_ptr>(), false)
        .then([error](const std::vector<std::exception_ptr>& outcome) -> Unit {
            std::vector<std::exception_ptr> failures{util::errors::unwrap(error)};
            for (const auto& failure : outcome) {
                if (failure) {
                    failures.push_back(util::errors::unwrap(failure));
                }
            }
            if (failures.size() == 1) {
                std::rethrow_exception(error);
            }
            throw joinedError(failures);
        });
}

Future<Unit> joinAll(const std::vector<Future<Unit>>& parts) {
    return CompletionFutures::all(parts, lang::collectors::counting<Unit>(), true)
        .then([](int64_t) {});
}

bool matches(const Manifest::Text& expected, const Manifest::Text& actual) {
    return !expected || *expected == "*" || expected == actual;
}

// The set of descriptors a root's tree has handed over, by entry name and content.
class HandledSet {
public:
    bool add(std::string key) {
        std::lock_guard guard(lock_);
        return keys_.insert(std::move(key)).second;
    }

private:
    std::mutex lock_; // guards keys_
    std::unordered_set<std::string> keys_;
};

// The prepared descriptors of one group, awaited once its callbacks have completed.
struct AwaitList {
    std::mutex lock; // guards items
    std::vector<AlveolusHandler::LoadedDescriptor> items;
};

} // namespace

// One executeOnAlveolus call. Every value an alveolus hands to its dependencies is a new shared
// value (or its parent's, unchanged), never written after it is made.
class AlveolusHandler::Walk : public std::enable_shared_from_this<AlveolusHandler::Walk> {
public:
    using Excludes = AlveolusContext::Excludes;

    // What one alveolus visit receives.
    struct Visit {
        std::shared_ptr<const Manifest> contextManifest; // shown by its alveolus context
        Manifest::Alveolus alveolus;
        std::shared_ptr<const Patches> patches;
        std::shared_ptr<const Placeholders> placeholders;
        std::shared_ptr<const Excludes> excludes;
        bool fromDownloadedBundle = false;
    };

    Walk(const AlveolusHandler& handler, std::optional<std::string> prefix,
         std::shared_ptr<const Manifest> manifest, AlveolusCallback onAlveolus,
         DescriptorCallback onDescriptor, std::shared_ptr<Cache> cache, Awaiter awaiter)
        : handler_(handler), prefix_(std::move(prefix)), manifest_(std::move(manifest)),
          onAlveolus_(std::move(onAlveolus)), onDescriptor_(std::move(onDescriptor)),
          cache_(std::move(cache)), awaiter_(std::move(awaiter)) {}

    // The tree is checked for a dependency cycle first: the walk would enter one for ever.
    Future<Unit> root(const Manifest::Alveolus& alveolus, bool fromDownloadedBundle) {
        Visit visit{manifest_,
                    alveolus,
                    std::make_shared<const Patches>(),
                    std::make_shared<const Placeholders>(),
                    std::make_shared<const Excludes>(),
                    fromDownloadedBundle};
        auto self = shared_from_this();
        return Trampoline::after(refuseCycles(alveolus, fromDownloadedBundle),
                                 [self, visit] { return self->enter(visit); });
    }

private:
    // The dependency graph as the walk will find it. An alveolus is known by where the walk
    // finds it (a bundle location and name, a name of the walk's manifest, a built-in name):
    // what it depends on follows from that alone, so a key met again on a path is a cycle. The
    // bundles are loaded through the run's cache, where the walk finds them again; a lookup that
    // fails is left to the walk to report, in its own order.
    struct Graph {
        struct Node {
            std::string name;
            std::vector<std::string> next; // keys, in dependency order
        };
        struct Pending {
            std::string key;
            bool fromDownloadedBundle;
            Future<ManifestAndAlveolus> lookup;
        };
        struct Unexpanded {
            std::string key;
            Manifest::Alveolus alveolus;
            bool fromDownloadedBundle;
        };
        std::string root;
        std::unordered_map<std::string, Node> nodes;
        std::vector<Unexpanded> unexpanded;
        std::vector<Pending> pending;
    };

    static std::string displayed(const Manifest::Text& name) { return name.value_or("null"); }

    // A kind letter, then the name; an absent name is told from every present one.
    static std::string nameKey(char kind, const Manifest::Text& name) {
        return std::string(1, kind) + (name ? "=" + *name : std::string("\x1f"));
    }

    const Manifest::Alveolus* declared(const Manifest::Text& name) const {
        if (const auto& alveoli = manifest_->getAlveoli()) {
            for (const auto& alveolus : *alveoli) {
                if (alveolus.getName() == name) {
                    return &alveolus;
                }
            }
        }
        return nullptr;
    }

    static bool sameDependencies(const Manifest::Alveolus& a, const Manifest::Alveolus& b) {
        const auto& first = a.getDependencies();
        const auto& second = b.getDependencies();
        return first == second || (first && second && *first == *second);
    }

    Future<Unit> refuseCycles(const Manifest::Alveolus& root, bool fromDownloadedBundle) {
        auto graph = std::make_shared<Graph>();
        // The root is the manifest's alveolus of its name unless it depends on other things
        // (command-line exclusions change only what it excludes).
        const auto* same = declared(root.getName());
        graph->root = same != nullptr && sameDependencies(*same, root)
                          ? nameKey('m', root.getName())
                          : std::string("r");
        graph->nodes[graph->root].name = displayed(root.getName());
        graph->unexpanded.push_back({graph->root, root, fromDownloadedBundle});
        return explore(graph);
    }

    // Expands what is known, then waits for the bundle lookups of that round, round after
    // round; lookups already complete go on in the same loop, so the stack stays flat.
    Future<Unit> explore(const std::shared_ptr<Graph>& graph) {
        while (true) {
            while (!graph->unexpanded.empty()) {
                auto next = std::move(graph->unexpanded.back());
                graph->unexpanded.pop_back();
                expand(*graph, next);
            }
            if (graph->pending.empty()) {
                if (auto cycle = findCycle(*graph)) {
                    return Future<Unit>::failed(
                        util::InvalidArgumentError("Dependency cycle: " + *cycle));
                }
                return Future<Unit>::completed(Unit{});
            }
            if (!std::all_of(graph->pending.begin(), graph->pending.end(),
                             [](const auto& each) { return each.lookup.isDone(); })) {
                break;
            }
            absorb(*graph);
        }
        std::vector<Future<Unit>> lookups;
        lookups.reserve(graph->pending.size());
        for (const auto& each : graph->pending) {
            lookups.push_back(each.lookup.handle(
                [](const ManifestAndAlveolus*, std::exception_ptr) { return Unit{}; }));
        }
        auto self = shared_from_this();
        return CompletionFutures::all(lookups, lang::collectors::counting<Unit>(), false)
            .compose([self, graph](int64_t) {
                self->absorb(*graph);
                return self->explore(graph);
            });
    }

    void expand(Graph& graph, const Graph::Unexpanded& from) {
        const auto& dependencies = from.alveolus.getDependencies();
        if (!dependencies) {
            return;
        }
        for (const auto& dependency : *dependencies) {
            if (!handler_.conditionEvaluator_->test(dependency.getIncludeIf())) {
                continue;
            }
            const auto& name = dependency.getName();
            std::string key;
            std::optional<Manifest::Alveolus> found;
            std::optional<Future<ManifestAndAlveolus>> lookup;
            if (const auto& location = dependency.getLocation()) {
                key = "l" + *location + '\x1f' + nameKey('n', name);
                if (!graph.nodes.contains(key)) {
                    std::optional<lang::placeholder::PlaceholderOrigin::DownloadedBundle> origin;
                    if (from.fromDownloadedBundle) {
                        origin.emplace(*location);
                    }
                    lookup = CompletionFutures::handled(
                        [&] { return handler_.findAlveolus(*location, name, cache_); });
                }
            } else if (const auto* alveolus = declared(name)) {
                key = nameKey('m', name);
                found = *alveolus;
            } else {
                key = nameKey('b', name);
                if (!graph.nodes.contains(key)) {
                    try {
                        found = handler_.findAlveolusInClasspath(displayed(name)).getAlveolus();
                    } catch (...) {
                        // The walk raises it when it gets there.
                    }
                }
            }
            graph.nodes[from.key].next.push_back(key);
            auto [node, added] = graph.nodes.try_emplace(key);
            if (!added) {
                continue;
            }
            node->second.name = displayed(name);
            if (lookup) {
                graph.pending.push_back({key, from.fromDownloadedBundle, std::move(*lookup)});
            } else if (found) {
                graph.unexpanded.push_back({key, std::move(*found), from.fromDownloadedBundle});
            }
        }
    }

    static void absorb(Graph& graph) {
        for (auto& each : graph.pending) {
            if (each.lookup.isFailed()) {
                continue;
            }
            auto found = each.lookup.get();
            graph.nodes[each.key].name = displayed(found.getAlveolus().getName());
            graph.unexpanded.push_back(
                {each.key, found.getAlveolus(),
                 each.fromDownloadedBundle || found.isFromDownloadedBundle()});
        }
        graph.pending.clear();
    }

    // The first cycle a depth-first search from the root meets, as "a -> b -> a".
    static std::optional<std::string> findCycle(const Graph& graph) {
        enum class Mark { Open, Done };
        std::unordered_map<std::string, Mark> marks;
        // (key, index of the next edge to follow)
        std::vector<std::pair<const std::string*, size_t>> path{{&graph.root, 0}};
        marks[graph.root] = Mark::Open;
        while (!path.empty()) {
            auto& [key, edge] = path.back();
            const auto& next = graph.nodes.at(*key).next;
            if (edge == next.size()) {
                marks[*key] = Mark::Done;
                path.pop_back();
                continue;
            }
            const std::string& child = next[edge++];
            auto mark = marks.find(child);
            if (mark == marks.end()) {
                marks[child] = Mark::Open;
                path.emplace_back(&child, 0);
                continue;
            }
            if (mark->second == Mark::Done) {
                continue;
            }
            std::string cycle;
            bool within = false;
            for (const auto& [on, unused] : path) {
                within = within || *on == child;
                if (within) {
                    cycle += graph.nodes.at(*on).name + " -> ";
                }
            }
            return cycle + graph.nodes.at(child).name;
        }
        return std::nullopt;
    }

    // The alveolus callback, then the walk of the alveolus.
    Future<Unit> enter(Visit visit) {
        auto self = shared_from_this();
        return Trampoline::call([self, visit = std::move(visit)]() -> Future<Unit> {
            if (!self->onAlveolus_) {
                return self->onAlveolus(visit);
            }
            AlveolusContext context(visit.contextManifest, visit.alveolus, visit.patches,
                                    visit.placeholders, visit.excludes, self->cache_,
                                    visit.fromDownloadedBundle);
            return Trampoline::after(
                CompletionFutures::handled([&] { return self->onAlveolus_(context); }),
                [self, visit] { return self->onAlveolus(visit); });
        });
    }

    Future<Unit> onAlveolus(const Visit& visit) {
        const auto& alveolus = visit.alveolus;
        if (prefix_) {
            handler_.log_->info(
                [&] { return *prefix_ + " '" + alveolus.getName().value_or("null") + "'"; });
        }
        Visit inherited{nullptr,
                        Manifest::Alveolus(),
                        mergePatches(visit.patches, alveolus.getPatches()),
                        mergePlaceholders(visit.placeholders, alveolus.getPlaceholders()),
                        mergeExcludes(visit.excludes, alveolus.getExcludedDescriptors()),
                        visit.fromDownloadedBundle};
        std::vector<Manifest::AlveolusDependency> kept;
        if (const auto& dependencies = alveolus.getDependencies()) {
            for (const auto& dependency : *dependencies) {
                if (handler_.conditionEvaluator_->test(dependency.getIncludeIf())) {
                    kept.push_back(dependency);
                }
            }
        }
        Future<Unit> dependencies = alveolus.isChainDependencies()
                                        ? chainDependencies(kept, inherited)
                                        : startDependencies(kept, inherited);
        auto self = shared_from_this();
        auto patches = inherited.patches;
        auto placeholders = inherited.placeholders;
        return Trampoline::after(dependencies, [self, visit, patches, placeholders] {
            return self->afterDependencies(visit, patches, placeholders);
        });
    }

    // Every dependency started at once, in list order; a lookup that raises starts no more.
    Future<Unit> startDependencies(const std::vector<Manifest::AlveolusDependency>& dependencies,
                                   const Visit& inherited) {
        std::vector<Future<Unit>> started;
        started.reserve(dependencies.size());
        for (const auto& dependency : dependencies) {
            try {
                started.push_back(startDependency(dependency, inherited));
            } catch (...) {
                return failAfter(started, std::current_exception());
            }
        }
        return joinAll(started);
    }

    Future<Unit> chainDependencies(const std::vector<Manifest::AlveolusDependency>& dependencies,
                                   const Visit& inherited) {
        auto self = shared_from_this();
        std::vector<CompletionFutures::Step> steps;
        steps.reserve(dependencies.size());
        for (const auto& dependency : dependencies) {
            steps.emplace_back([self, dependency, inherited] {
                return self->startDependency(dependency, inherited);
            });
        }
        return CompletionFutures::chain(std::move(steps), true).then([](bool) {});
    }

    // Finds the dependency (its bundle, the walk's manifest, the built-in manifests) and enters
    // it; the built-in lookup raises when nothing declares it.
    Future<Unit> startDependency(const Manifest::AlveolusDependency& dependency, Visit child) {
        const auto& name = dependency.getName();
        if (const auto& location = dependency.getLocation()) {
            auto self = shared_from_this();
            // A bundle named by a downloaded one is read under the downloaded bundle's rules.
            std::optional<lang::placeholder::PlaceholderOrigin::DownloadedBundle> origin;
            if (child.fromDownloadedBundle) {
                origin.emplace(*location);
            }
            return handler_.findAlveolus(*location, name, cache_)
                .compose([self, child](const ManifestAndAlveolus& found) mutable {
                    child.contextManifest = self->manifest_;
                    child.alveolus = found.getAlveolus();
                    child.fromDownloadedBundle =
                        child.fromDownloadedBundle || found.isFromDownloadedBundle();
                    return self->enter(std::move(child));
                });
        }
        if (const auto& alveoli = manifest_->getAlveoli()) {
            for (const auto& alveolus : *alveoli) {
                if (alveolus.getName() == name) {
                    child.contextManifest = manifest_;
                    child.alveolus = alveolus;
                    return enter(std::move(child));
                }
            }
        }
        auto found = handler_.findAlveolusInClasspath(name.value_or("null"));
        child.contextManifest = std::make_shared<const Manifest>(found.getManifest());
        child.alveolus = found.getAlveolus();
        return enter(std::move(child));
    }

    // Selects and loads the alveolus's own descriptors, then runs their groups.
    Future<Unit> afterDependencies(const Visit& visit,
                                   const std::shared_ptr<const Patches>& patches,
                                   const std::shared_ptr<const Placeholders>& placeholders) {
        std::vector<Future<LoadedDescriptor>> loads;
        if (const auto& descriptors = visit.alveolus.getDescriptors()) {
            loads.reserve(descriptors->size());
            for (const auto& descriptor : *descriptors) {
                if (!selected(descriptor, *visit.excludes)) {
                    continue;
                }
                try {
                    loads.push_back(handler_.findDescriptor(descriptor, cache_));
                } catch (...) {
                    return failAfter(asUnits(loads), std::current_exception());
                }
            }
        }
        auto self = shared_from_this();
        return joinAll(asUnits(loads))
            .compose([self, visit, loads, patches, placeholders](const Unit&) {
                std::vector<LoadedDescriptor> loaded;
                loaded.reserve(loads.size());
                for (const auto& load : loads) {
                    loaded.push_back(self->marked(load.get(), visit.fromDownloadedBundle));
                }
                return self->runGroups(visit, std::move(loaded), patches, placeholders);
            });
    }

    bool selected(const Manifest::Descriptor& descriptor, const Excludes& excludes) const {
        if (!handler_.conditionEvaluator_->test(descriptor.getIncludeIf())) {
            return false;
        }
        return std::none_of(excludes.begin(), excludes.end(), [&](const auto& ref) {
            return matches(ref.getLocation(), descriptor.getLocation()) &&
                   matches(ref.getName(), descriptor.getName());
        });
    }

    // A descriptor of a tree reached through a downloaded bundle carries the mark too.
    static LoadedDescriptor marked(LoadedDescriptor loaded, bool fromDownloadedBundle) {
        if (!fromDownloadedBundle || loaded.isFromDownloadedBundle()) {
            return loaded;
        }
        return LoadedDescriptor(loaded.getConfiguration(), loaded.getContent(),
                                loaded.getExtension(), loaded.getUri(), loaded.getResource(), true);
    }

    // Groups closed after each descriptor marked `await`, run one after another.
    Future<Unit> runGroups(const Visit& visit, std::vector<LoadedDescriptor> loaded,
                           const std::shared_ptr<const Patches>& patches,
                           const std::shared_ptr<const Placeholders>& placeholders) {
        // Names and origins only: the texts may hold secrets.
        handler_.log_->finest([&] {
            std::string line = "Applying [";
            for (size_t i = 0; i < loaded.size(); ++i) {
                line += (i ? ", " : "") + loaded[i].getConfiguration().getName().value_or("null") +
                        " (" + loaded[i].getUri() + ")";
            }
            return line + "]";
        });
        auto groups = std::make_shared<std::vector<std::vector<LoadedDescriptor>>>();
        std::vector<LoadedDescriptor> current;
        for (auto& descriptor : loaded) {
            bool closes = descriptor.getConfiguration().isAwait();
            current.push_back(std::move(descriptor));
            if (closes) {
                groups->push_back(std::move(current));
                current.clear();
            }
        }
        if (!current.empty()) {
            groups->push_back(std::move(current));
        }
        if (groups->empty()) {
            return Future<Unit>::completed(Unit{});
        }
        auto context = std::make_shared<const AlveolusContext>(
            manifest_, visit.alveolus, visit.patches, placeholders, visit.excludes, cache_,
            visit.fromDownloadedBundle);
        auto alveolusName =
            std::make_shared<const std::string>(visit.alveolus.getName().value_or(""));
        auto self = shared_from_this();
        std::vector<CompletionFutures::Step> steps;
        steps.reserve(groups->size());
        for (size_t i = 0; i < groups->size(); ++i) {
            steps.emplace_back([self, groups, i, context, alveolusName, patches, placeholders] {
                return self->runGroup((*groups)[i], *context, *alveolusName, *patches,
                                      *placeholders);
            });
        }
        return CompletionFutures::chain(std::move(steps), true).then([](bool) {});
    }

    // Prepares and hands over each descriptor in order, then awaits them once every callback
    // has completed.
    Future<Unit> runGroup(const std::vector<LoadedDescriptor>& group,
                          const AlveolusContext& context, const std::string& alveolusName,
                          const Patches& patches, const Placeholders& placeholders) {
        auto awaitList = awaiter_ ? std::make_shared<AwaitList>() : nullptr;
        std::vector<Future<Unit>> handed;
        handed.reserve(group.size());
        for (const auto& loaded : group) {
            const std::string where = AlveolusHandler::describe(loaded);
            try {
                handler_.firePrepareDescriptor(alveolusName,
                                               loaded.getConfiguration().getName().value_or(""),
                                               loaded.getContent(), placeholders);
                LoadedDescriptor prepared = handler_.prepare(loaded, patches, placeholders);
                if (awaitList) {
                    std::lock_guard guard(awaitList->lock);
                    awaitList->items.push_back(prepared);
                }
                handed.push_back(namedBy(onDescriptor_(context, prepared), where));
            } catch (...) {
                return failAfter(handed, namingDescriptor(std::current_exception(), where));
            }
        }
        Future<Unit> callbacks = joinAll(handed);
        if (!awaitList) {
            return callbacks;
        }
        auto self = shared_from_this();
        return callbacks.compose([self, awaitList](const Unit&) {
            std::vector<LoadedDescriptor> items;
            {
                std::lock_guard guard(awaitList->lock);
                items = awaitList->items;
            }
            std::vector<Future<Unit>> awaits;
            awaits.reserve(items.size());
            for (const auto& item : items) {
                try {
                    awaits.push_back(self->awaiter_(item));
                } catch (...) {
                    return failAfter(awaits, std::current_exception());
                }
            }
            return joinAll(awaits);
        });
    }

    std::shared_ptr<const Patches> mergePatches(const std::shared_ptr<const Patches>& received,
                                                const Manifest::SharedList<Manifest::Patch>& own) {
        if (!own || own->empty()) {
            return received;
        }
        Patches merged = *received;
        for (const auto& patch : *own) {
            merged.emplace_back(toPredicate(patch.getDescriptorName().value_or("")), patch);
        }
        return std::make_shared<const Patches>(std::move(merged));
    }

    static std::shared_ptr<const Placeholders>
    mergePlaceholders(const std::shared_ptr<const Placeholders>& received,
                      const Manifest::SharedMap& own) {
        if (!own || own->empty()) {
            return received;
        }
        if (received->empty()) {
            return own;
        }
        Placeholders merged = *received;
        for (const auto& [key, value] : *own) {
            merged[key] = value;
        }
        return std::make_shared<const Placeholders>(std::move(merged));
    }

    static std::shared_ptr<const Excludes>
    mergeExcludes(const std::shared_ptr<const Excludes>& received,
                  const Manifest::SharedList<Manifest::DescriptorRef>& own) {
        if (!own) {
            return received;
        }
        Excludes merged;
        merged.reserve(received->size() + own->size());
        for (const auto* list : {received.get(), own.get()}) {
            for (const auto& ref : *list) {
                if (std::find(merged.begin(), merged.end(), ref) == merged.end()) {
                    merged.push_back(ref);
                }
            }
        }
        return std::make_shared<const Excludes>(std::move(merged));
    }

    const AlveolusHandler& handler_;
    const std::optional<std::string> prefix_;
    const std::shared_ptr<const Manifest> manifest_;
    const AlveolusCallback onAlveolus_;
    const DescriptorCallback onDescriptor_;
    const std::shared_ptr<Cache> cache_;
    const Awaiter awaiter_;
};

Future<Unit>
AlveolusHandler::executeOnAlveolus(const std::optional<std::string>& prefix,
                                   const Manifest& manifest, const Manifest::Alveolus& alveolus,
                                   AlveolusCallback onAlveolus, DescriptorCallback onDescriptor,
                                   const std::shared_ptr<Cache>& cache, Awaiter awaiter,
                                   bool rootFromDownloadedBundle) const {
    auto walk = std::make_shared<Walk>(*this, prefix, std::make_shared<const Manifest>(manifest),
                                       std::move(onAlveolus), std::move(onDescriptor), cache,
                                       std::move(awaiter));
    return walk->root(alveolus, rootFromDownloadedBundle);
}

Future<Unit> AlveolusHandler::executeOnceOnAlveolus(
    const std::optional<std::string>& prefix, const Manifest& manifest,
    const Manifest::Alveolus& alveolus, AlveolusCallback onAlveolus,
    DescriptorCallback onDescriptor, const std::shared_ptr<Cache>& cache, Awaiter awaiter,
    const std::string& commandWord, bool rootFromDownloadedBundle) const {
    auto handled = std::make_shared<HandledSet>();
    DescriptorCallback once = [handled, log = log_, onDescriptor = std::move(onDescriptor),
                               commandWord](const AlveolusContext& context,
                                            const LoadedDescriptor& descriptor) {
        std::string name = descriptor.getConfiguration().getName().value_or("null");
        if (!handled->add(name + "|" + descriptor.getContent())) {
            log->info([&] { return name + " already " + commandWord + ", skipping"; });
            return Future<Unit>::completed(Unit{});
        }
        return onDescriptor(context, descriptor);
    };
    return executeOnAlveolus(prefix, manifest, alveolus, std::move(onAlveolus), std::move(once),
                             cache, std::move(awaiter), rootFromDownloadedBundle);
}

} // namespace kelpforge::core::service::alveolus
