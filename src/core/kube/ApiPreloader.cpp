/*
 * Learns which URL template belongs to each resource key by asking the API server for its resource
 * lists. A discovery path enters a shared map together with the future of its request, so later
 * callers of that path join the request instead of sending another. An answer is parsed, sorted
 * and turned into templates, which are stored before the waiting callers' futures complete. A
 * second chain of futures links the discoveries in the order they were registered, and destroy
 * waits on its newest link. Request continuations hold the shared state rather than the preloader
 * itself.
 */
#include "core/kube/ApiPreloader.hpp"

#include "core/http/HttpRequest.hpp"
#include "core/http/HttpResponse.hpp"
#include "core/http/Url.hpp"
#include "core/json/JsonProducer.hpp"
#include "core/json/JsonProvider.hpp"
#include "core/kube/HttpKubeClient.hpp"
#include "core/kube/ResourceNames.hpp"
#include "core/kube/model/APIResourceList.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"
#include "logging/TavoroLoggers.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace kelpforge::core::kube {

using lang::Future;
using lang::Promise;
using lang::Unit;

namespace {

// How messages name an object: name + " (" + resource key + ")".
std::string objectName(const json::Json& descriptor, const std::string& key) {
    // A descriptor without metadata or without a name is called "null" in messages. A name that is
    // not a text appears as its JSON, so the number 42 gives "42 (key)".
    std::string name = "null";
    auto metadata = descriptor.find("metadata");
    if (metadata != descriptor.end() && metadata->is_object()) {
        auto found = metadata->find("name");
        if (found != metadata->end()) {
            name = found->is_string() ? found->get<std::string>() : found->dump();
        }
    }
    return name + " (" + key + ")";
}

// The pointer leads into the optional itself, so it is good only while that optional lives
// unchanged.
const std::string* text(const std::optional<std::string>& value) {
    return value ? &*value : nullptr;
}

bool blank(const std::optional<std::string>& value) {
    return !value || util::text::isBlank(*value);
}

// Completes once `previous` (when there is one) and then `current` have completed: with the
// first failure in that order, else normally.
void link(const std::optional<Future<Unit>>& previous, const Future<Unit>& current,
          const Promise<Unit>& chained) {
    // The callback on `current` is registered only from within this one, so `chained` cannot
    // finish before `previous`, even when `current` ends first. If `previous` fails with A and
    // `current` with B, `chained` fails with A. Everything is captured by value because the
    // callbacks can run after link has returned.
    auto afterPrevious = [current, chained](std::exception_ptr earlier) {
        current.onComplete([chained, earlier](const Unit*, std::exception_ptr error) {
            if (earlier) {
                chained.fail(earlier);
            } else if (error) {
                chained.fail(error);
            } else {
                chained.complete(Unit{});
            }
        });
    };
    if (!previous) {
        afterPrevious(nullptr);
        return;
    }
    previous->onComplete(
        [afterPrevious](const Unit*, std::exception_ptr error) { afterPrevious(error); });
}

// One discovery a caller waits for, its failure carried by an error naming the object.
Future<Unit> named(const Future<Unit>& discovery, const std::string& path,
                   const std::string& object) {
    // Wraps per caller: the shared future keeps its original error, while each waiting object gets
    // a message with its own name. A successful discovery passes through unchanged.
    return discovery.exceptionally([path, object](std::exception_ptr error) -> Unit {
        throw util::InvalidStateError("Can't discover the resources of '" + path + "' for " +
                                          object + ": " + util::errors::messageOrType(error),
                                      error);
    });
}

} // namespace

// Returns a copy, so the result stays usable after the lock is released and a later putAll
// replaces the entry.
std::optional<std::string> ApiPreloader::BaseUrls::find(const std::string& key) const {
    std::shared_lock guard(lock_);
    auto found = templates_.find(key);
    if (found == templates_.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool ApiPreloader::BaseUrls::contains(const std::string& key) const {
    std::shared_lock guard(lock_);
    return templates_.count(key) != 0;
}

size_t ApiPreloader::BaseUrls::size() const {
    std::shared_lock guard(lock_);
    return templates_.size();
}

// One exclusive lock covers the whole batch, so a reader sees either none or all of one answer's
// templates. A key that is already present gets the new template.
void ApiPreloader::BaseUrls::putAll(
    const std::vector<std::pair<std::string, std::string>>& entries) {
    std::unique_lock guard(lock_);
    for (const auto& [key, value] : entries) {
        templates_[key] = value;
    }
}

ApiPreloader::ApiPreloader(service::Registry& registry) : ApiPreloader(registry, kDisposalWait) {}

// The state is held by a shared pointer because request continuations take their own reference and
// may still run when the preloader is gone.
ApiPreloader::ApiPreloader(service::Registry& registry, std::chrono::milliseconds disposalWait)
    : api_(registry), jsonProducer_(registry), disposalWait_(disposalWait),
      state_(std::make_shared<State>()) {
    state_->log = logging::TavoroLoggers::getLogger(kClassName);
}

ApiPreloader::~ApiPreloader() = default;

const ApiPreloader::BaseUrls& ApiPreloader::getBaseUrls() const {
    return state_->baseUrls;
}

// Must run before ensureResourceSpec if callers are to wait for the core list: that method only
// looks the core entry up and doesn't request it.
void ApiPreloader::init() {
    chainedAPIResourceListFetch(kCorePath, starterFor(kCorePath));
}

// The version goes into the path as it stands, so its parts are checked first. It is split at the
// first slash only: "apps/v1" is checked as "apps" and "v1" and gives "/apis/apps/v1", while
// "a/b/c" is checked as "a" and "b/c".
std::string ApiPreloader::discoveryPath(const std::string& apiVersion, const std::string& object) {
    auto slash = apiVersion.find('/');
    std::vector<std::string> segments{apiVersion.substr(0, slash)};
    if (slash != std::string::npos) {
        segments.push_back(apiVersion.substr(slash + 1));
    }
    for (const auto& segment : segments) {
        if (auto reason = ResourceNames::unsafeSegment(segment)) {
            throw util::InvalidArgumentError(
                "Invalid apiVersion " + json::JsonProvider::quote(apiVersion) + " of " + object +
                ": " + *reason + " where a group/version is expected");
        }
    }
    return "/apis/" + apiVersion;
}

// An apiVersion that is not a text or has an unsuitable segment throws here directly, not through
// the returned future. With "v1" or no apiVersion, the result waits for the core discovery alone.
Future<Unit> ApiPreloader::ensureResourceSpec(const json::Json& descriptor,
                                              const std::string& resourceKey) {
    std::optional<Future<Unit>> core;
    std::optional<Future<Unit>> own;
    std::string ownPath;
    auto apiVersion = descriptor.find("apiVersion");
    if (apiVersion != descriptor.end()) {
        if (!apiVersion->is_string()) {
            throw util::InvalidArgumentError("The apiVersion of " +
                                             objectName(descriptor, resourceKey) +
                                             " is not a text: " + apiVersion->dump());
        }
        const auto& version = apiVersion->get_ref<const std::string&>();
        if (version != "v1") {
            // Computed even when the key is already known, because the lookup below needs the path
            // to find a discovery registered earlier.
            ownPath = discoveryPath(version, objectName(descriptor, resourceKey));
            if (!state_->baseUrls.contains(resourceKey)) {
                own = chainedAPIResourceListFetch(ownPath, starterFor(ownPath));
            }
        }
    }
    {
        // Taken only after the fetch above has returned, since that call locks the same mutex
        // itself.
        std::lock_guard guard(state_->lock);
        auto found = state_->fetched.find(kCorePath);
        if (found != state_->fetched.end()) {
            core = found->second;
        }
        if (!own && !ownPath.empty()) {
            // Learnt already: wait for its own discovery only when it was asked for.
            auto registered = state_->fetched.find(ownPath);
            if (registered != state_->fetched.end()) {
                own = registered->second;
            }
        }
    }
    std::string object = objectName(descriptor, resourceKey);
    Future<Unit> wait = core ? named(*core, kCorePath, object) : Future<Unit>::completed(Unit{});
    if (!own) {
        return wait;
    }
    auto second = named(*own, ownPath, object);
    // This orders the waiting, not the requests: neither is held back for the other, and a core
    // failure is reported ahead of the object's own.
    return wait.compose([second](const Unit&) { return second; });
}

// The starter uses `this` and is called before chainedAPIResourceListFetch returns. The
// continuation runs later, so it captures the state and the binder instead of `this`.
ApiPreloader::Starter ApiPreloader::starterFor(const std::string& path) {
    return [this, path] {
        auto state = state_;
        auto jsonb = jsonProducer_->jsonb();
        return api_->execute(http::HttpRequest::newBuilder().GET(), path)
            .then([state, jsonb, path](const http::HttpResponsePtr& response) {
                processResourceListDefinition(*state, *jsonb, path, *response);
            });
    };
}

// `outcome` stands for this request alone and is what callers of the path receive. `chained`
// stands for this request and those registered before it. After paths A and B, `pending` is B's
// chained future, which ends once A's chain and B's outcome have both ended. A failed outcome
// stays in the map, so later callers of the path get the same failure.
Future<Unit> ApiPreloader::chainedAPIResourceListFetch(const std::string& path,
                                                       const Starter& starter) {
    Promise<Unit> outcome;
    Promise<Unit> chained;
    std::optional<Future<Unit>> previous;
    {
        std::lock_guard guard(state_->lock);
        auto [found, added] = state_->fetched.emplace(path, outcome.future());
        if (!added) {
            return found->second;
        }
        // Swapped under the lock that guards the insertion, so the chain follows the order of
        // registration and no discovery drops out of it.
        previous = state_->pending;
        state_->pending = chained.future();
    }
    // Sent outside the lock: the entry above already makes concurrent callers of this path wait
    // for this request, and continuations must never run under a lock.
    Future<Unit> request;
    try {
        request = starter();
    } catch (...) {
        // Other callers may already hold this future from the map, and destroy may be waiting on
        // the chain. Both must be settled before the rethrow, or they would wait for a request
        // that was never sent.
        outcome.fail(std::current_exception());
        link(previous, outcome.future(), chained);
        throw;
    }
    auto log = state_->log;
    request.onComplete([log, outcome](const Unit*, std::exception_ptr error) {
        if (error) {
            log->log(logging::Level::SEVERE, util::errors::messageOrType(error));
            outcome.fail(error);
        } else {
            outcome.complete(Unit{});
        }
    });
    link(previous, outcome.future(), chained);
    return outcome.future();
}

// Only a 200 answer teaches templates. A 404 or any other status is logged and returns normally,
// so the discovery still counts as completed and its waiters go on. A 200 body that doesn't bind
// throws, which fails the discovery.
void ApiPreloader::processResourceListDefinition(State& state, const json::Jsonb& jsonb,
                                                 const std::string& path,
                                                 const http::HttpResponse& response) {
    int status = response.statusCode();
    state.log->finest([&] {
        return "Fetched " + http::Url::redacted(response.uri()) +
               ", status=" + std::to_string(status);
    });
    auto body = response.body();
    if (status == 200) {
        auto answer = jsonb.fromJson<model::APIResourceList>(body.isText() ? body.text() : "");
        doProcessResourceListDefinition(state, path, answer);
    } else if (status == 404) {
        state.log->warning([&] {
            return "Didn't find apiVersion '" + http::Url::redacted(response.uri()) +
                   "', using default mapping";
        });
    } else {
        state.log->finest([&] {
            return "Can't get apiVersion '" + http::Url::redacted(response.uri()) +
                   "', status=" + std::to_string(status) + "\n" +
                   (body.isText() ? body.text() : "");
        });
    }
}

void ApiPreloader::doProcessResourceListDefinition(State& state, const std::string& path,
                                                   const model::APIResourceList& answer) {
    const auto& resources = answer.getResources();
    if (!resources) {
        return;
    }
    // Points into `answer`, which outlives the sort, so the items need no copying.
    struct Sorted {
        const model::APIResourceList::Item* item;
        const std::string* sortText;
    };
    static const std::string empty;
    std::vector<Sorted> items;
    for (const auto& item : *resources) {
        // The key is derived from the kind, so an item without one can't be registered.
        if (!item.getKind()) {
            continue;
        }
        const std::string* sortText = !blank(item.getName()) ? text(item.getName())
                                      : !blank(item.getSingularName())
                                          ? text(item.getSingularName())
                                          : text(item.getKind());
        items.push_back({&item, sortText});
    }
    // The order decides which item wins when several share a key, as the loop below keeps the
    // first. "deployments" sorts before "deployments/status", so the kind Deployment gets the
    // plain collection path. Equal texts keep the order of the answer.
    std::stable_sort(items.begin(), items.end(), [](const Sorted& a, const Sorted& b) {
        return ResourceNames::utf16Less(*a.sortText, *b.sortText);
    });
    std::vector<std::pair<std::string, std::string>> learnt;
    std::map<std::string, size_t> seen;
    for (const auto& [item, sortText] : items) {
        std::string key = ResourceNames::resourceKey(*item->getKind());
        if (seen.count(key) != 0) {
            continue;
        }
        // The item's own group and version count only when both are present; otherwise the
        // requested path is the base. With path "/apis/apps/v1", a namespaced "deployments"
        // becomes "/apis/apps/v1/namespaces/${namespace}/deployments", the placeholder staying
        // literal.
        std::string base = item->getGroup() && item->getVersion()
                               ? "/apis/" + *item->getGroup() + "/" + *item->getVersion()
                               : path;
        if (item->isNamespaced()) {
            base += "/namespaces/${namespace}";
        }
        const auto& last = !blank(item->getName()) ? item->getName() : item->getSingularName();
        seen.emplace(key, learnt.size());
        learnt.emplace_back(key, base + "/" + last.value_or(empty));
    }
    state.baseUrls.putAll(learnt);
}

void ApiPreloader::destroy() {
    if (destroyed_) {
        return;
    }
    // Set before the wait, so a repeated call returns at once even if the first one timed out.
    destroyed_ = true;
    std::optional<Future<Unit>> pending;
    {
        std::lock_guard guard(state_->lock);
        // The newest link covers the discoveries registered before it, so one future is enough. It
        // is copied out so that the wait doesn't hold the lock.
        pending = state_->pending;
    }
    if (!pending) {
        return;
    }
    // Running out of time is logged, not thrown, and cancels nothing: a late answer still finds
    // its state alive.
    if (!pending->wait(disposalWait_)) {
        auto timeout = std::make_exception_ptr(
            util::TimeoutError("Timed out after " + std::to_string(disposalWait_.count()) + " ms"));
        state_->log->log(logging::Level::SEVERE,
                         "The API discovery was still pending at disposal: " +
                             util::errors::message(timeout),
                         timeout);
        return;
    }
    if (auto error = pending->error()) {
        // Its trace was logged when the request failed and went to the command: the line alone.
        state_->log->log(logging::Level::SEVERE,
                         "The API discovery failed: " + util::errors::messageOrType(error));
    }
}

} // namespace kelpforge::core::kube
