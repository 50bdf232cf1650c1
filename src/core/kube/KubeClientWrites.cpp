// The cluster operations of KubeClient: apply (read, then create, update or skip), the update
// strategies and change test, deletions, existence tests, reads and the deletion wait. Every step
// is a continuation of the previous answer; nothing here blocks a thread.
#include "core/http/Url.hpp"
#include "core/json/JsonProducer.hpp"
#include "core/json/JsonProvider.hpp"
#include "core/kube/HttpKubeClient.hpp"
#include "core/kube/KubeClient.hpp"
#include "core/kube/ResourceNames.hpp"
#include "core/kube/SecretMasker.hpp"
#include "core/service/Scheduler.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace kelpforge::core::kube {

using http::HttpResponsePtr;
using json::Json;
using lang::CompletionFutures;
using lang::Future;
using lang::Promise;
using lang::Unit;
using util::InvalidArgumentError;
using util::InvalidStateError;

namespace {

// The content type doUpdate falls back to when the server answers 415 to the first patch.
constexpr const char* kMergePatch = "application/merge-patch+json";
// Looked up directly under metadata, not among the annotations. doDelete reads it, and
// withoutDeletionPolicy strips it before an apply sends the object.
constexpr const char* kDeletionPolicy = "kelpforge.delete.propagationPolicy";
// needsUpdate skips a member with this key at whatever depth it meets it, so a changed timestamp
// alone does not cause a write.
constexpr const char* kTimestamp = "kelpforge.timestamp";

// A body that is not text becomes the JSON literal null, so the callers that parse an answer still
// have a string to hand to the parser.
std::string bodyText(const http::HttpResponse& response) {
    auto body = response.body();
    return body.isText() ? body.text() : std::string("null");
}

std::string objectName(const KubeClient::Address& address) {
    return address.name + " (" + address.resourceKey + ")";
}

// The object as the log lines name it: name, kind and, unless it is one, its namespace.
std::string namedObject(const KubeClient::Address& address) {
    std::string name = "'" + address.name + "' (kind=" + address.resourceKey + ")";
    if (address.resourceKey != "namespaces" && !address.nameSpace.empty()) {
        name += " in namespace '" + address.nameSpace + "'";
    }
    return name;
}

// A failed exchange (a time-out, a lost connection, a server refusing until the retries ran out)
// names the object and the step it failed in; the transport's message says what was sent.
Future<HttpResponsePtr> tried(const Future<HttpResponsePtr>& sent, const std::string& step,
                              const KubeClient::Address& address) {
    // Only a failed future passes through here. An answer with an error status is still a normal
    // value, and the caller has to check its status code.
    return sent.exceptionally([step, address](std::exception_ptr error) -> HttpResponsePtr {
        try {
            std::rethrow_exception(error);
        } catch (const InvalidArgumentError&) {
            throw; // our own refusal of the object already names it
        } catch (...) {
        }
        // The original exception goes along as the cause, so its type and details are not lost
        // behind the new message.
        throw InvalidStateError("Can't " + step + " " + namedObject(address) + ": " +
                                    util::errors::messageOrType(error),
                                error);
    });
}

// The text annotation of a descriptor, when every step to it is of the right type.
std::optional<std::string> annotation(const Json& descriptor, const char* name) {
    // Each level is checked before the next lookup, so a descriptor of an unexpected shape yields
    // no value instead of an exception.
    if (!descriptor.is_object()) {
        return std::nullopt;
    }
    auto metadata = descriptor.find("metadata");
    if (metadata == descriptor.end() || !metadata->is_object()) {
        return std::nullopt;
    }
    auto annotations = metadata->find("annotations");
    if (annotations == metadata->end() || !annotations->is_object()) {
        return std::nullopt;
    }
    auto value = annotations->find(name);
    // Only a JSON string counts. An annotation written as a bare boolean true is treated as
    // absent, while "true" in quotes is found.
    if (value == annotations->end() || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

// Accepts the four letters of true in whatever case, so "TRUE" and "True" pass. A missing text,
// "yes", "1" or " true" with its leading blank gives false; the length test settles most of these
// before the loop.
bool isTrue(const std::optional<std::string>& text) {
    if (!text || text->size() != 4) {
        return false;
    }
    std::string lower;
    for (char c : *text) {
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return lower == "true";
}

// The descriptor without the deletion policy member of its metadata: it is ours, and a server
// validating fields strictly refuses it.
Json withoutDeletionPolicy(Json descriptor) {
    // The descriptor is taken by value, so the erase touches this copy and the caller's object
    // keeps its policy.
    auto metadata = descriptor.find("metadata");
    if (metadata != descriptor.end() && metadata->is_object()) {
        metadata->erase(kDeletionPolicy);
    }
    return descriptor;
}

// The JSON type as the change test tells them apart: true and false differ, numbers are one.
int typeClass(const Json& value) {
    // The two booleans get separate classes, so needsUpdate sees true against false as a change on
    // the class alone. Integers and floats share 102 and are then compared by value.
    if (value.is_boolean()) {
        return value.get<bool>() ? 100 : 101;
    }
    if (value.is_number()) {
        return 102;
    }
    return static_cast<int>(value.type());
}

// Whole-value equality where 1 and 1.0 differ and member order does not count.
bool strictlyEqual(const Json& a, const Json& b) {
    // Numbers are handled before the type comparison because the library keeps signed and unsigned
    // integers as different types. A 5 stored as signed and a 5 stored as unsigned are equal here,
    // whereas 5 and 5.0 are not.
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() != b.is_number_float()) {
            return false;
        }
        return a == b;
    }
    if (a.type() != b.type()) {
        return false;
    }
    if (a.is_object()) {
        // With equal sizes, finding each key of a in b proves that both have the same keys, so no
        // second pass from b to a is needed.
        if (a.size() != b.size()) {
            return false;
        }
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !strictlyEqual(it.value(), *other)) {
                return false;
            }
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) {
            return false;
        }
        // Order counts in arrays: [1,2] and [2,1] differ, unlike the members of an object.
        for (size_t i = 0; i < a.size(); ++i) {
            if (!strictlyEqual(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

} // namespace

// --- Shared steps ---

std::string KubeClient::writeQuery() const {
    // The text starts with the question mark, so it may only be appended to a URL that has no
    // query yet. In a dry run with validation set to Strict it reads
    // ?fieldManager=kubectl-client-side-apply&dryRun=All&fieldValidation=Strict.
    std::string query = "?fieldManager=kubectl-client-side-apply";
    if (api_->isDryRun()) {
        query += "&dryRun=All";
    }
    // The value "skip" leaves the parameter out altogether, which hands the choice to the server's
    // default.
    if (fieldValidation_ != "skip") {
        query += "&fieldValidation=" + fieldValidation_;
    }
    return query;
}

void KubeClient::logResponse(const HttpResponsePtr& response) const {
    if (api_->isVerbose()) {
        // The text is built in a callback handed to the logger, and only in verbose mode, so the
        // normal path does not pay for rendering the answer.
        log_->info([&] { return response->toString(); });
    }
}

Future<HttpResponsePtr> KubeClient::send(const std::string& method, const std::string& url,
                                         const Json* body, const std::string& contentType) {
    auto builder = http::HttpRequest::newBuilder();
    builder.header("Accept", "application/json");
    // The body is written out as text before this method returns. Callers can therefore pass the
    // address of a local or captured object without keeping it alive until the answer comes.
    // Without a body, contentType is ignored.
    if (body) {
        builder.header("Content-Type", contentType);
        builder.method(method,
                       http::BodyPublishers::ofString(jsonProducer_->jsonProvider()->write(*body)));
    } else {
        builder.method(method, nullptr);
    }
    return api_->execute(std::move(builder), url);
}

Future<KubeClient::Address> KubeClient::address(const Json& descriptor) {
    try {
        // An exception from resolving becomes a failed future, so callers that chain on the
        // address get this error the same way as a failed request.
        return resolveAddress(descriptor);
    } catch (...) {
        return Future<Address>::failed(std::current_exception());
    }
}

// --- Apply ---

Future<std::vector<HttpResponsePtr>>
KubeClient::apply(const std::string& content, const std::string& extension,
                  const std::map<std::string, std::string>& labels) {
    // Keeps each object's answer for the caller; applyWithoutAnswers takes the same path but lets
    // go of them as they arrive.
    return applyItems(content, extension, labels, true);
}

Future<Unit> KubeClient::applyWithoutAnswers(const std::string& content,
                                             const std::string& extension,
                                             const std::map<std::string, std::string>& labels) {
    // With false, fanOut records failures alone for an array, so a large descriptor does not hold
    // all its answers in memory until the end. Failures still reach the returned future.
    return applyItems(content, extension, labels, false)
        .then([](const std::vector<HttpResponsePtr>&) { return Unit{}; });
}

Future<std::vector<HttpResponsePtr>>
KubeClient::applyItems(const std::string& content, const std::string& extension,
                       const std::map<std::string, std::string>& labels, bool keepAnswers) {
    // Set by toItems and passed on to fanOut, where it decides between the single-object path and
    // the limited fan-out.
    bool array = false;
    auto items = toItems(std::string("Applying"), content, extension, array);
    // The steps can run after this call has returned, when the caller's map may be gone, so they
    // share one copy. They also capture a plain this, which means the client must outlive the
    // returned future.
    auto shared = std::make_shared<const std::map<std::string, std::string>>(labels);
    return fanOut(std::move(items), array, keepAnswers, [this, shared](const DescriptorItem& item) {
        // Both forms travel together: the prepared one is what gets sent, while the raw one is
        // later asked for the deletion policy and the patch content type.
        return doApply(item.raw, item.prepared, *shared);
    });
}

Future<std::vector<HttpResponsePtr>>
KubeClient::fanOut(std::vector<DescriptorItem> items, bool array, bool keepAnswers,
                   std::function<Future<HttpResponsePtr>(const DescriptorItem&)> step) {
    if (!array) {
        // A text of one object: its failure as it is, not joined.
        return step(items.front()).then([](const HttpResponsePtr& response) {
            return std::vector<HttpResponsePtr>{response};
        });
    }
    // A descriptor of thousands of objects goes a few at a time, a little more than the
    // transport keeps in flight: every object started at once held its copies and its queued
    // request until the last answer. As before, a failed object stops none of the others.
    struct Outcomes {
        std::mutex lock; // guards list
        std::vector<Future<HttpResponsePtr>> list;
    };
    auto outcomes = std::make_shared<Outcomes>();
    if (keepAnswers) {
        outcomes->list.reserve(items.size());
    }
    int32_t inFlight = api_->getClient()->maxInFlight();
    // Twice the transport's own limit keeps it supplied: 64 in flight gives 128 started objects. A
    // limit of zero or less is taken as no limit, and all items may start together.
    size_t limit = inFlight > 0 ? static_cast<size_t>(inFlight) * 2 : items.size();
    return CompletionFutures::forEachLimited(
               std::move(items), limit,
               [step = std::move(step), outcomes, keepAnswers](const DescriptorItem& item) {
                   // The handler turns a failure into an entry of the list and returns normally.
                   // The limited loop thus sees this item as finished, and the error surfaces only
                   // in the join at the end.
                   return CompletionFutures::handled([&] { return step(item); })
                       .handle([outcomes, keepAnswers](const HttpResponsePtr* response,
                                                       std::exception_ptr error) {
                           // A success is dropped here when answers are not wanted, so the list
                           // then contains nothing but failures.
                           if (!error && !keepAnswers) {
                               return;
                           }
                           // The response pointer is dereferenced only when there is no error.
                           auto outcome = error ? Future<HttpResponsePtr>::failed(error)
                                                : Future<HttpResponsePtr>::completed(*response);
                           std::lock_guard guard(outcomes->lock);
                           outcomes->list.push_back(std::move(outcome));
                       });
               })
        .compose([outcomes](const Unit&) {
            std::vector<Future<HttpResponsePtr>> list;
            {
                // Swapping the list out under the lock leaves the shared state empty, so it no
                // longer keeps the answers alive.
                std::lock_guard guard(outcomes->lock);
                list.swap(outcomes->list);
            }
            // Joined as a fan-out of them all would join them: values in completion order,
            // every failure in one error.
            return CompletionFutures::all(list, lang::collectors::toList<HttpResponsePtr>(), true);
        });
}

Future<HttpResponsePtr> KubeClient::doApply(const Json& raw, const Json& prepared,
                                            const std::map<std::string, std::string>& labels) {
    // Labels are merged before the kind test and the address lookup, so both work on the object
    // that will be sent.
    Json descriptor = labels.empty() ? prepared : injectMetadata(prepared, labels);
    auto kind = descriptor.find("kind");
    if (kind == descriptor.end() || !kind->is_string()) {
        throw noTextKind(descriptor);
    }
    // From here on only raw still carries the policy, which is why it is passed through all the
    // later steps: doUpdate takes the policy back from it when it has to delete and create again.
    descriptor = withoutDeletionPolicy(std::move(descriptor));
    return address(descriptor).compose([this, raw, descriptor](const Address& where) {
        // The last argument allows one restart after a conflict in create.
        return doApply(raw, descriptor, where, 1);
    });
}

Future<HttpResponsePtr> KubeClient::doApply(const Json& raw, const Json& descriptor,
                                            const Address& address, int32_t conflictRetries) {
    log_->info([&] {
        std::string line = "Applying '" + address.name + "' (kind=" + address.resourceKey + ")";
        if (address.resourceKey != "namespaces") {
            line += " for namespace '" + address.nameSpace + "'";
        }
        return line;
    });
    if (api_->isVerbose()) {
        log_->info([&] {
            // The descriptor is masked and the URL redacted before they reach the log, since a
            // descriptor may hold secrets.
            return "Will apply descriptor " +
                   jsonProducer_->jsonProvider()->write(SecretMasker::maskDescriptors(descriptor)) +
                   " on " + http::Url::redacted(address.collectionUrl);
        });
    }
    return tried(send("GET", address.objectUrl, nullptr), "read", address)
        .compose([this, raw, descriptor, address, conflictRetries](const HttpResponsePtr& read) {
            logResponse(read);
            int status = read->statusCode();
            // Three ways on from the read: 405 and above stops with an error, 200 goes to update,
            // and the rest goes to create. That covers a 404 but also, for example, a 403, where
            // the answer to the POST decides the outcome.
            if (status >= 405) {
                throw InvalidStateError("Invalid HTTP response: " + read->toString());
            }
            if (status == 200) {
                return update(raw, descriptor, address, read);
            }
            return create(raw, descriptor, address, conflictRetries);
        });
}

Future<HttpResponsePtr> KubeClient::create(const Json& raw, const Json& descriptor,
                                           const Address& address, int32_t conflictRetries) {
    log_->finest([&] { return objectName(address) + " does not exist, creating it"; });
    return tried(send("POST", address.collectionUrl + writeQuery(), &descriptor), "create", address)
        .compose([this, raw, descriptor, address,
                  conflictRetries](const HttpResponsePtr& response) -> Future<HttpResponsePtr> {
            logResponse(response);
            int status = response->statusCode();
            // An account can appear between our read and our POST, for instance when the cluster
            // adds the default one to a new namespace. Starting again from the read then finds it
            // and takes the update path. The count drops from 1 to 0, so a second conflict is
            // reported as a failure.
            if (status == 409 && conflictRetries >= 1) {
                try {
                    Json body = jsonProducer_->jsonProvider()->readObject(bodyText(*response));
                    // A missing or non-text member reads as empty, so the comparisons below simply
                    // fail instead of throwing.
                    auto text = [](const Json& object, const char* member) {
                        auto found = object.find(member);
                        return found != object.end() && found->is_string()
                                   ? found->get<std::string>()
                                   : std::string();
                    };
                    auto details = body.find("details");
                    if (details != body.end() && !details->is_object()) {
                        // Caught just below, like a body that can't be parsed: it goes to the
                        // finest log level and the 409 is then reported as a failed creation.
                        throw InvalidArgumentError("The conflict's details are not an object");
                    }
                    // Both the reason and the kind must match. A conflict on another kind of
                    // object is not retried.
                    if (text(body, "reason") == "AlreadyExists" && details != body.end() &&
                        text(*details, "kind") == "serviceaccounts") {
                        return doApply(raw, descriptor, address, conflictRetries - 1);
                    }
                } catch (const std::exception& e) {
                    log_->log(logging::Level::FINEST, std::current_exception(),
                              [&] { return std::string(e.what()); });
                }
            }
            // The dry-run stand-in answers a creation with 200: the write was not refused.
            bool dryRunAnswer = status == 200 && api_->isDryRun() &&
                                response->headers().firstValue("X-Dry-Run") == "true";
            // A 409 that was not retried ends here too, with the server's body masked in the
            // message.
            if (status != 201 && !dryRunAnswer) {
                throw InvalidStateError("Can't create " + objectName(address) + ": " +
                                        response->toString() + "\n" +
                                        SecretMasker::maskedBody(*response));
            }
            log_->info([&] { return "Created " + objectName(address) + " successfully"; });
            return Future<HttpResponsePtr>::completed(response);
        });
}

Future<HttpResponsePtr> KubeClient::update(const Json& raw, const Json& descriptor,
                                           const Address& address, const HttpResponsePtr& read) {
    log_->finest([&] { return objectName(address) + " already exists, updating it"; });
    // These two are filled separately: a live object without a text kind leaves liveKind empty,
    // and that also rules out skipping the update.
    std::optional<Json> live;
    std::optional<std::string> liveKind;
    try {
        live = jsonProducer_->jsonProvider()->readObject(bodyText(*read));
        auto kind = live->find("kind");
        if (kind != live->end() && kind->is_string()) {
            liveKind = kind->get<std::string>();
        }
    } catch (const std::exception&) {
        // Without a live object there is nothing to compare: the update is sent.
    }
    // The filtered descriptor is used both for the comparison and for the request, so an attribute
    // that can't be updated does not count as a change.
    Json updated =
        filterForApply("@" + address.resourceKey + "/" + address.nameSpace + "/" + address.name,
                       descriptor, address.resourceKey);
    // The update is skipped only if the live object was readable, its kind is in the configured
    // list and needsUpdate finds no difference. Kinds outside the list are written even when
    // nothing changed.
    if (live && liveKind &&
        std::find(kindsToSkipUpdateIfPossible_.begin(), kindsToSkipUpdateIfPossible_.end(),
                  *liveKind) != kindsToSkipUpdateIfPossible_.end() &&
        !needsUpdate(&*live, &updated)) {
        // The caller receives the answer to the read, a 200 holding the live object, as the result
        // of the apply.
        return Future<HttpResponsePtr>::completed(read);
    }
    return tried(doUpdate(raw, updated, address), "update", address)
        .compose([this, raw, updated, address](const HttpResponsePtr& response) {
            logResponse(response);
            int status = response->statusCode();
            // Built from the first answer before the branches. If the second attempt fails as
            // well, the error still shows why the server refused the first one.
            std::string failure = "Can't update " + objectName(address) + ": " +
                                  response->toString() + "\n" + SecretMasker::maskedBody(*response);
            // Some kinds refuse a replacement that lacks the live resourceVersion. The version is
            // fetched and the update sent once more; there is no third attempt.
            if (status == 422) {
                return injectResourceVersionInDescriptor(updated, address, failure)
                    .compose([this, raw, address](const Json& versioned) {
                        return doUpdate(raw, versioned, address);
                    })
                    .then([this, failure](const HttpResponsePtr& second) {
                        logResponse(second);
                        // A replacement ends with a creation, answered 201.
                        bool recreated =
                            second->request().method() == "POST" && second->statusCode() == 201;
                        if (second->statusCode() != 200 && !recreated) {
                            throw InvalidStateError(failure);
                        }
                        return second;
                    });
            }
            // A 201 is accepted because the delete-and-create strategy ends in a POST.
            if (status == 200 || status == 201) {
                return Future<HttpResponsePtr>::completed(response);
            }
            throw InvalidStateError(failure);
        });
}

Future<Json> KubeClient::injectResourceVersionInDescriptor(const Json& descriptor,
                                                           const Address& address,
                                                           const std::string& failure) {
    // The object is read again instead of reusing the earlier answer, so the version is as fresh
    // as possible when the update is repeated.
    return send("GET", address.collectionUrl + "/" + address.name, nullptr)
        .then([this, descriptor, failure](const HttpResponsePtr& response) {
            // Each check that finds something missing in this method raises the message of the
            // first refusal, because that is the error the user has to act on.
            if (response->statusCode() != 200 || !descriptor.contains("metadata")) {
                throw InvalidStateError(failure);
            }
            Json live = jsonProducer_->jsonProvider()->readObject(bodyText(*response));
            auto metadata = live.find("metadata");
            if (metadata == live.end() || !metadata->is_object()) {
                throw InvalidStateError(failure);
            }
            auto version = metadata->find("resourceVersion");
            if (version == metadata->end() || !version->is_string()) {
                throw InvalidStateError(failure);
            }
            // The result is the descriptor with one value added: all members but metadata are
            // copied, then its own metadata with the live version. Nothing else is taken from the
            // live object, so its labels or status do not slip into the update.
            Json result = Json::object();
            for (auto it = descriptor.begin(); it != descriptor.end(); ++it) {
                if (it.key() != "metadata") {
                    result[it.key()] = it.value();
                }
            }
            Json ownMetadata = descriptor.at("metadata");
            if (!ownMetadata.is_object()) {
                throw InvalidStateError(failure);
            }
            ownMetadata["resourceVersion"] = *version;
            result["metadata"] = std::move(ownMetadata);
            return result;
        });
}

// --- Update strategies ---

Future<HttpResponsePtr> KubeClient::doUpdate(const Json& raw, const Json& descriptor,
                                             const Address& address) {
    // The strategies are tried in a fixed order: PUT, then delete and create, then PATCH. When
    // both putOnUpdate and force are asked for, PUT wins. Each can be switched on for the whole
    // client or by an annotation on a single object. A status code is not judged here; update does
    // that.
    std::string url = address.objectUrl + writeQuery();
    if (putOnUpdate_ || isUsePutOnUpdateForced(descriptor)) {
        return send("PUT", url, &descriptor);
    }
    if (force_ || isForce(descriptor)) {
        // Deleted with the policy the descriptor asks for, then created again: most kinds do not
        // allow creation by update, so a PUT of a deleted object would lose it.
        Json deleted = descriptor;
        // The descriptor lost its policy in doApply, so it is copied back from raw into the object
        // used for the deletion. It stays out of the one that is created.
        if (auto policy = raw.find("metadata");
            policy != raw.end() && policy->is_object() && policy->contains(kDeletionPolicy) &&
            deleted.contains("metadata") && deleted["metadata"].is_object()) {
            deleted["metadata"][kDeletionPolicy] = policy->at(kDeletionPolicy);
        }
        Json created = descriptor;
        if (created.contains("metadata") && created["metadata"].is_object()) {
            // An API server refuses to create an object that names a resourceVersion, and one is
            // present when this runs as the second attempt after a 422.
            created["metadata"].erase("resourceVersion");
        }
        std::string collection = address.collectionUrl + writeQuery();
        // The -1 leaves the grace period out of the request. The status of the deletion is not
        // looked at: the wait that follows decides, so a refused deletion shows up as an object
        // that never disappears.
        return doDelete(deleted, -1, address)
            .compose([this, deleted](const HttpResponsePtr&) {
                // A dry run deletes nothing, so waiting for a 404 would last until the polls ran
                // out.
                return api_->isDryRun() ? Future<Unit>::completed(Unit{}) : awaitDeletion(deleted);
            })
            .compose([this, collection, created](const Unit&) {
                return send("POST", collection, &created);
            });
    }
    // The annotation is read from raw and takes precedence over the client's configured content
    // type.
    std::string contentType = customPatchContentType(raw).value_or(patchContentType_);
    return send("PATCH", url, &descriptor, contentType)
        .compose([this, url, descriptor, contentType](const HttpResponsePtr& response) {
            // Custom resources, for one, do not support strategic merge patches and answer 415.
            // The same body is sent once more as a merge patch, unless that was already the type
            // refused.
            if (response->statusCode() == 415 && contentType != kMergePatch) {
                return send("PATCH", url, &descriptor, kMergePatch);
            }
            return Future<HttpResponsePtr>::completed(response);
        });
}

std::optional<std::string> KubeClient::customPatchContentType(const Json& raw) {
    return annotation(raw, "io.tavoro.kelpforge/patchContentType");
}

bool KubeClient::isUsePutOnUpdateForced(const Json& descriptor) {
    return isTrue(annotation(descriptor, "io.tavoro.kelpforge/putOnUpdate"));
}

bool KubeClient::isForce(const Json& descriptor) {
    return isTrue(annotation(descriptor, "io.tavoro.kelpforge/force"));
}

Json KubeClient::filterForApply(const std::string& logIdentifier, const Json& descriptor,
                                const std::string& resourceKey) const {
    // A Kubernetes server accepts changes to only a few spec attributes of an existing StatefulSet
    // and refuses the whole update otherwise. Other kinds pass through unchanged.
    if (resourceKey != "statefulsets") {
        return descriptor;
    }
    return filterSpec(logIdentifier, descriptor, statefulsetSpecAllowedAttributes_);
}

Json KubeClient::filterSpec(const std::string& logIdentifier, const Json& descriptor,
                            const std::set<std::string>& allowed) const {
    auto spec = descriptor.find("spec");
    if (spec == descriptor.end()) {
        return descriptor;
    }
    if (!spec->is_object()) {
        throw InvalidArgumentError("The spec of " + logIdentifier + " is not an object but " +
                                   std::string(spec->type_name()));
    }
    std::vector<std::string> removed;
    // Sorts the attributes into those kept and those dropped. If replicas alone were allowed, a
    // spec with replicas and serviceName would be sent with replicas, and the log would name
    // serviceName.
    Json kept = Json::object();
    for (auto it = spec->begin(); it != spec->end(); ++it) {
        if (allowed.count(it.key()) != 0) {
            kept[it.key()] = it.value();
        } else {
            removed.push_back(it.key());
        }
    }
    // With nothing to drop, the descriptor goes back as it came and no message is logged.
    if (removed.empty()) {
        return descriptor;
    }
    log_->info([&] {
        std::string names;
        for (const auto& name : removed) {
            names += (names.empty() ? "" : ", ") + name;
        }
        return "Important: filtering descriptor spec attributes (" + logIdentifier +
               ") for update (" + names + " update is not supported)";
    });
    Json result = descriptor;
    result["spec"] = std::move(kept);
    return result;
}

bool KubeClient::needsUpdate(const Json* live, const Json* descriptor) {
    // A null pointer stands for an absent value: two absent values are equal, one absent value is
    // a change. This differs from a JSON null, so a descriptor member set to null that the live
    // object lacks counts as a change.
    if (!live || !descriptor) {
        return live != descriptor;
    }
    if (typeClass(*live) != typeClass(*descriptor)) {
        return true;
    }
    if (descriptor->is_object()) {
        // Only the descriptor's members are walked, so what the server added does not matter. Live
        // {"a":1,"b":2} against {"a":1} needs no update, while live {"a":1} against {"a":1,"b":2}
        // does. It also means that a member removed from the descriptor is not noticed.
        for (auto it = descriptor->begin(); it != descriptor->end(); ++it) {
            if (it.key() == kTimestamp) {
                continue;
            }
            auto found = live->find(it.key());
            if (needsUpdate(found == live->end() ? nullptr : &*found, &it.value())) {
                return true;
            }
        }
        return false;
    }
    if (descriptor->is_string()) {
        return live->get_ref<const std::string&>() != descriptor->get_ref<const std::string&>();
    }
    if (descriptor->is_number()) {
        // Compared as doubles, so 1 and 1.0 are the same here. Inside an array, strictlyEqual
        // tells them apart.
        return live->get<double>() != descriptor->get<double>();
    }
    // Arrays are compared whole, without the tolerance given to objects. Live [{"name":"a","x":1}]
    // against [{"name":"a"}] is a change, so a default the server fills in within an array element
    // leads to an update.
    return !strictlyEqual(*live, *descriptor);
}

// --- Deletions ---

Future<std::vector<HttpResponsePtr>> KubeClient::deleteResources(const std::string& content,
                                                                 const std::string& extension,
                                                                 int32_t gracePeriodSeconds) {
    bool array = false;
    auto items = toItems(std::string("Deleting"), content, extension, array);
    return fanOut(std::move(items), array, true,
                  [this, gracePeriodSeconds](const DescriptorItem& item) {
                      // The object is passed without stripping its deletion policy, because
                      // doDelete reads the policy from it.
                      return doDelete(item.prepared, gracePeriodSeconds);
                  });
}

Future<HttpResponsePtr> KubeClient::doDelete(const Json& object, int32_t gracePeriodSeconds) {
    return address(object).compose([this, object, gracePeriodSeconds](const Address& where) {
        return doDelete(object, gracePeriodSeconds, where);
    });
}

Future<HttpResponsePtr> KubeClient::doDelete(const Json& object, int32_t gracePeriodSeconds,
                                             const Address& address) {
    // The client's default applies unless the object's metadata names its own policy.
    std::string policy = defaultPropagationPolicy_;
    // The object must have a metadata member, as at() throws without one.
    const Json& metadata = object.at("metadata");
    if (auto own = metadata.find(kDeletionPolicy); own != metadata.end()) {
        // A policy of the wrong type is refused before a request is sent, so the object is not
        // deleted under a policy nobody asked for.
        if (!own->is_string()) {
            throw InvalidArgumentError("The metadata." + std::string(kDeletionPolicy) + " of " +
                                       objectName(address) + " is not a text: " + own->dump());
        }
        policy = own->get<std::string>();
    }
    log_->info([&] {
        std::string line = "Deleting '" + address.name + "' (kind=" + address.resourceKey + ")";
        if (address.resourceKey != "namespaces") {
            line += " for namespace '" + address.nameSpace + "'";
        }
        return line;
    });
    // The grace period goes in the body: an API server reads the query's options only when
    // the deletion has no body, and this one always has one.
    std::string url = address.objectUrl;
    Json body = Json::object();
    body["kind"] = "DeleteOptions";
    body["apiVersion"] = "v1";
    // Zero is sent and asks for immediate deletion. A negative value leaves the field out, and the
    // object's own grace period then applies.
    if (gracePeriodSeconds >= 0) {
        body["gracePeriodSeconds"] = gracePeriodSeconds;
    }
    body["propagationPolicy"] = policy;
    return tried(send("DELETE", url, &body), "delete", address)
        .then([this, url](const HttpResponsePtr& response) {
            // The answer is returned whatever its status. A 422 is merely logged here, and the
            // caller decides what counts as a failure.
            if (response->statusCode() == 422) {
                log_->warning([&] {
                    return "Invalid deletion on " + http::Url::redacted(url) + ":\n" +
                           SecretMasker::maskedBody(*response);
                });
            }
            return response;
        });
}

Future<Unit> KubeClient::awaitDeletion(const Json& object) {
    // State shared by the timer's polls, their answers and the code that starts the timer, which
    // may run on different threads. The first call to succeed or fail settles the result and stops
    // the timer; later calls do nothing.
    struct Wait {
        std::atomic<bool> done{false};
        // Polls begun and polls answered are counted apart, because an answer can be slow or never
        // come. Reaching the limit on either count ends the wait.
        std::atomic<int32_t> started{0};
        std::atomic<int32_t> answered{0};
        Promise<Unit> result;
        std::mutex mutex; // guards handle, cancelled
        std::optional<lang::ScheduledExecutor::Scheduled<Unit>> handle;
        bool cancelled = false;

        void stop() {
            std::optional<lang::ScheduledExecutor::Scheduled<Unit>> toCancel;
            {
                // The handle is moved out under the lock but cancelled after it is released, so no
                // foreign code runs while the mutex is held. The flag covers a stop that comes
                // before the handle was stored.
                std::lock_guard guard(mutex);
                cancelled = true;
                // The poll holds this wait: dropping the handle breaks the cycle.
                toCancel = std::move(handle);
                // A moved-from optional still counts as holding a value, so it is emptied
                // explicitly.
                handle.reset();
            }
            if (toCancel) {
                toCancel->cancel();
            }
        }
        void succeed() {
            // exchange returns the previous value, so exactly one caller sees false and completes
            // the promise, even if two answers arrive together.
            if (!done.exchange(true)) {
                result.complete(Unit{});
                stop();
            }
        }
        void fail(const std::string& message) {
            if (!done.exchange(true)) {
                result.fail(InvalidArgumentError(message));
                stop();
            }
        }
    };
    auto wait = std::make_shared<Wait>();
    auto metadata = object.is_object() ? object.find("metadata") : object.end();
    std::string message =
        "Resource was not deleted in 30s: " + (object.is_object() && metadata != object.end()
                                                   ? jsonProducer_->jsonProvider()->write(*metadata)
                                                   : std::string("null"));
    int32_t polls = waits_.deletionPolls;
    auto delay = waits_.deletionPollDelay;
    auto result = wait->result.future();
    auto scheduler = scheduledExecutorService_->scheduledExecutorService();
    // If the address can't be resolved, the returned future fails at once and no poll is
    // scheduled.
    return address(object).compose([this, wait, message, polls, delay, scheduler,
                                    result](const Address& where) {
        auto poll = [this, wait, message, polls, where] {
            if (wait->done.load()) {
                return;
            }
            // Bounded by polls started: a server that never answers still ends the wait.
            if (wait->started.fetch_add(1) >= polls) {
                wait->fail(message);
                return;
            }
            doGet(where).onComplete(
                [wait, message, polls](const HttpResponsePtr* response, std::exception_ptr) {
                    if (wait->done.load()) {
                        return;
                    }
                    // Gone only when the server says so: refusals and failures are polls.
                    if (response && (*response)->statusCode() == 404) {
                        wait->succeed();
                        return;
                    }
                    // Here the count includes the current answer. With a limit of 3, the third
                    // answer other than a 404 fails the wait immediately, without waiting for
                    // another tick.
                    if (wait->answered.fetch_add(1) + 1 >= polls) {
                        wait->fail(message);
                    }
                });
        };
        // The first poll has no delay, so it can run, and even settle the wait, before the handle
        // returned here has been stored.
        auto handle = scheduler->scheduleWithFixedDelay(std::chrono::milliseconds(0), delay, poll);
        bool cancelNow;
        {
            std::lock_guard guard(wait->mutex);
            // If the wait was stopped in the meantime, stop found no handle to cancel, so the
            // timer is cancelled below. Checking the flag and storing the handle under one lock
            // leaves no gap between the two cases.
            cancelNow = wait->cancelled;
            if (!cancelNow) {
                wait->handle = handle;
            }
        }
        if (cancelNow) {
            handle.cancel();
        }
        return result;
    });
}

// --- Existence and reads ---

Future<HttpResponsePtr> KubeClient::doGet(const Address& address) {
    // A missing object is not an error at this level: the 404 comes back as an ordinary answer,
    // which awaitDeletion and exists rely on.
    return send("GET", address.objectUrl, nullptr);
}

Future<HttpResponsePtr> KubeClient::getResource(const Json& object) {
    return address(object).compose([this](const Address& where) { return doGet(where); });
}

Future<bool> KubeClient::exists(const std::string& content, const std::string& extension) {
    // Shared by the callbacks of all objects, which may finish on different threads. It only ever
    // goes from false to true, so their order does not matter.
    auto missing = std::make_shared<std::atomic<bool>>(false);
    return forDescriptor(std::nullopt, content, extension,
                         [this, missing](const Json& object) {
                             return getResource(object).then(
                                 [missing](const HttpResponsePtr& response) {
                                     // Only a 404 marks an object as missing. Another status, such
                                     // as 403, leaves the result true, and a failed request fails
                                     // the future instead of giving an answer.
                                     if (response->statusCode() == 404) {
                                         missing->store(true);
                                     }
                                     return Unit{};
                                 });
                         })
        .then([missing](const std::vector<Unit>&) { return !missing->load(); });
}

Future<std::vector<http::JsonHttpResponse>> KubeClient::getResources(const std::string& content,
                                                                     const std::string& extension) {
    using Indexed = std::pair<size_t, HttpResponsePtr>;
    // The callback runs once per object in text order, on this thread.
    auto next = std::make_shared<size_t>(0);
    auto provider = jsonProducer_->jsonProvider();
    return forDescriptor(std::nullopt, content, extension,
                         [this, next](const Json& object) {
                             // The position is taken before the request goes out and travels with
                             // the answer, since answers may arrive in a different order.
                             size_t index = (*next)++;
                             return getResource(object).then(
                                 [index](const HttpResponsePtr& response) {
                                     return Indexed(index, response);
                                 });
                         })
        .then([provider](const std::vector<Indexed>& answers) {
            std::vector<Indexed> ordered = answers;
            // Restores the order of the text, so the caller can match answer and object by
            // position.
            std::sort(ordered.begin(), ordered.end(),
                      [](const Indexed& a, const Indexed& b) { return a.first < b.first; });
            std::vector<http::JsonHttpResponse> wrapped;
            wrapped.reserve(ordered.size());
            for (const auto& [index, response] : ordered) {
                wrapped.emplace_back(*provider, response);
            }
            return wrapped;
        });
}

Future<Json> KubeClient::findSecret(const std::string& nameSpace, const std::string& name) {
    return findNamed("secrets", "secret", nameSpace, name);
}

Future<Json> KubeClient::findServiceAccount(const std::string& nameSpace, const std::string& name) {
    return findNamed("serviceaccounts", "account", nameSpace, name);
}

Future<Json> KubeClient::findNamed(const std::string& segment, const std::string& what,
                                   const std::string& nameSpace, const std::string& name) {
    // Both come from placeholders: neither may reach another path or query.
    for (const auto& [label, value] : {std::pair{"namespace", nameSpace}, {"name", name}}) {
        // The namespace is checked first, then the name. The first unsuitable value gives a failed
        // future naming it, and no request is sent.
        if (auto reason = ResourceNames::unsafeSegment(value)) {
            return Future<Json>::failed(InvalidArgumentError(
                "Can't read " + what + " '" + nameSpace + "'/'" + name + "': its " + label +
                " can't be a URL path segment (" + *reason + ")"));
        }
    }
    // The path is put together directly, for example /api/v1/namespaces/dev/secrets/db, as there
    // is no descriptor to resolve an address from. The word in what serves the error messages
    // alone.
    return api_
        ->execute(http::HttpRequest::newBuilder().GET(),
                  "/api/v1/namespaces/" + nameSpace + "/" + segment + "/" + name)
        .then([this, what, nameSpace, name](const HttpResponsePtr& response) {
            // Unlike getResource, this treats a missing object as a failure: whatever is not 200
            // raises an error. The body is masked because the message may end up in a log.
            if (response->statusCode() != 200) {
                throw InvalidArgumentError("Can't read " + what + " '" + nameSpace + "'/'" + name +
                                           "': " + SecretMasker::maskedBody(*response));
            }
            return jsonProducer_->jsonProvider()->readObject(util::text::trim(bodyText(*response)));
        });
}

} // namespace kelpforge::core::kube
