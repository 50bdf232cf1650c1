#pragma once

#include "core/configuration/ConfigHolder.hpp"
#include "core/configuration/Option.hpp"
#include "core/http/HttpResponse.hpp"
#include "core/http/JsonHttpResponse.hpp"
#include "core/json/JsonPatch.hpp"
#include "core/json/Record.hpp"
#include "core/lang/CompletionFutures.hpp"
#include "core/lang/Future.hpp"
#include "core/service/Lazy.hpp"
#include "logging/TavoroLogger.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace kelpforge::core::json {
class JsonProducer;
}
namespace kelpforge::core::yaml {
class Yaml2JsonConverter;
}
namespace kelpforge::core::service {
class Scheduler;
}

namespace kelpforge::core::kube {

class ApiPreloader;
class HttpKubeClient;
class KubeConfig;

// The service through which the program acts on cluster objects given as descriptor text (one
// JSON or YAML object, several YAML documents or an array of objects): it parses the text,
// applies the implicit attribute drops, fans out per object, injects custom metadata and finds
// the URL of each object. Holds no changing state after init(), so it takes no lock.
class KubeClient : public configuration::ConfigHolder {
public:
    static constexpr const char* kClassName = "io.tavoro.kelpforge.core.kube.KubeClient";

    // One parsed object as read (`raw`) and after the implicit drops (`prepared`).
    struct DescriptorItem {
        json::Json raw;
        json::Json prepared;

        friend bool operator==(const DescriptorItem& a, const DescriptorItem& b);
        int32_t hashCode() const;
        // "KubeClient.DescriptorItem(raw=..., prepared=...)"; the clear values of a Secret are
        // masked, as in the verbose lines.
        std::string toString() const;
    };

    // Where one object lives: its collection URL and, below it, the object's own URL.
    struct Address {
        std::string resourceKey;
        std::string name;
        std::string nameSpace;
        std::string collectionUrl;
        std::string objectUrl;
    };

    // How long the client waits for the cluster; tests shorten them.
    struct Waits {
        // A deleted object is read this often, this many times, before it counts as staying.
        std::chrono::milliseconds deletionPollDelay{500};
        int32_t deletionPolls = 60;
    };

    explicit KubeClient(service::Registry& registry);
    ~KubeClient() override;
    KubeClient(const KubeClient&) = delete;
    KubeClient& operator=(const KubeClient&) = delete;

    static const configuration::OptionTable<KubeClient>& options();

    // Start-up: the kinds whose unchanged objects are not updated, the user resource mapping and
    // the implicit drops, each checked now.
    void init();

    // Parses the text (exactly "json": JSON, anything else: YAML), calls the callback once per
    // object, in text order, and joins the results (a single object: its result as a list of
    // one; an array: values in completion order, failures joined). Parse errors, a value that
    // is not an object or an array of objects, and errors the callback raises are raised by the
    // call itself, before any callback runs for the first two. The items are the call's own and
    // dropped after their callback: a callback that takes a `DescriptorItem&` may move from it.
    template <class F>
    auto forDescriptorWithOriginal(const std::optional<std::string>& logPrefix,
                                   const std::string& content, const std::string& extension,
                                   F callback);
    // The same fan-out; the callback gets the `prepared` object only.
    template <class F>
    auto forDescriptor(const std::optional<std::string>& logPrefix, const std::string& content,
                       const std::string& extension, F callback);

    const KubeConfig& getLoadedKubeConfig() const;

    // Makes the cluster hold every object of the text: read, then created, updated or left
    // alone; the objects go concurrently, the steps of one object one after the other. The
    // value lists each object's last answer; it fails when any object failed.
    lang::Future<std::vector<http::HttpResponsePtr>>
    apply(const std::string& content, const std::string& extension,
          const std::map<std::string, std::string>& labels);
    // The same, keeping no answer: a descriptor of thousands of objects held every answer (its
    // body, headers and request) until the last one.
    lang::Future<lang::Unit> applyWithoutAnswers(const std::string& content,
                                                 const std::string& extension,
                                                 const std::map<std::string, std::string>& labels);
    // Deletes every object of the text (negative grace period: none given); any status
    // completes, only a failed exchange fails.
    lang::Future<std::vector<http::HttpResponsePtr>> deleteResources(const std::string& content,
                                                                     const std::string& extension,
                                                                     int32_t gracePeriodSeconds);
    // False when any object of the text answered 404.
    lang::Future<bool> exists(const std::string& content, const std::string& extension);
    // The object's GET answer, whatever its status.
    lang::Future<http::HttpResponsePtr> getResource(const json::Json& object);
    // One answer per object, in text order.
    lang::Future<std::vector<http::JsonHttpResponse>> getResources(const std::string& content,
                                                                   const std::string& extension);
    lang::Future<json::Json> findSecret(const std::string& nameSpace, const std::string& name);
    lang::Future<json::Json> findServiceAccount(const std::string& nameSpace,
                                                const std::string& name);
    // Polls the object on the shared scheduler until it answers 404; fails with
    // InvalidArgumentError once the polls are used up.
    lang::Future<lang::Unit> awaitDeletion(const json::Json& object);

    // Whether the descriptor value differs from the live one (members only live do not count).
    static bool needsUpdate(const json::Json* live, const json::Json* descriptor);
    // The update form of a descriptor: a StatefulSet keeps only the allowed `spec` members.
    json::Json filterForApply(const std::string& logIdentifier, const json::Json& descriptor,
                              const std::string& resourceKey) const;
    json::Json filterSpec(const std::string& logIdentifier, const json::Json& descriptor,
                          const std::set<std::string>& allowed) const;
    static std::optional<std::string> customPatchContentType(const json::Json& raw);
    static bool isUsePutOnUpdateForced(const json::Json& descriptor);
    static bool isForce(const json::Json& descriptor);

    // Call before the first operation.
    void setWaits(const Waits& waits) { waits_ = waits; }
    const Waits& waits() const { return waits_; }

    // A new object whose top-level members are sorted and whose metadata member named by the
    // injection point holds the given labels (they win over existing ones of the same name).
    // InvalidArgumentError when `metadata` or that member is not an object.
    json::Json injectMetadata(const json::Json& descriptor,
                              const std::map<std::string, std::string>& labels) const;

    // Resolves where the object lives: its name and namespace are checked (a name or namespace
    // that would change which URL is called is refused with InvalidArgumentError, before any
    // request), the discoveries it needs are awaited, then the collection URL comes from the
    // user mapping, a learnt template or the built-in table.
    lang::Future<Address> resolveAddress(const json::Json& descriptor);

    // The collection URL of an object, once its discoveries completed: user mapping (a value
    // starting with "http" is the whole URL, others follow the base API URL, unchanged), else a
    // learnt template with its namespace, else the built-in prefix table.
    std::string toBaseUri(const json::Json& descriptor, const std::string& resourceKey,
                          const std::string& nameSpace) const;
    // The built-in table, used when neither the mapping nor discovery knows the key: the API
    // prefix, whether the kind is cluster-scoped (no namespace segment) and the last path
    // segment (the key itself, or the real plural of a cluster-scoped kind).
    static std::string findApiPrefix(const std::string& resourceKey, const json::Json& descriptor);
    static bool isSkipNameSpace(const std::string& resourceKey);
    static std::string collectionName(const std::string& resourceKey);

    // What init() derived; fixed afterwards.
    const std::vector<std::string>& kindsToSkipUpdateIfPossible() const {
        return kindsToSkipUpdateIfPossible_;
    }
    const std::map<std::string, std::string>& resourceMapping() const { return resourceMapping_; }
    const std::vector<json::JsonPatch>& implicitlyDrops() const { return implicitlyDrops_; }
    const std::string& fieldValidation() const { return fieldValidation_; }
    const std::string& customMetadataInjectionPoint() const {
        return customMetadataInjectionPoint_;
    }
    const std::set<std::string>& statefulsetSpecAllowedAttributes() const {
        return statefulsetSpecAllowedAttributes_;
    }
    bool isPutOnUpdate() const { return putOnUpdate_; }
    bool isForce() const { return force_; }
    const std::string& defaultPropagationPolicy() const { return defaultPropagationPolicy_; }
    const std::string& patchContentType() const { return patchContentType_; }

    // The items of the text, verbose lines logged; see forDescriptorWithOriginal. `array` tells
    // an array (joined) from a single object.
    std::vector<DescriptorItem> toItems(const std::optional<std::string>& logPrefix,
                                        const std::string& content, const std::string& extension,
                                        bool& array);
    json::Json toJson(const std::string& content, const std::string& extension);
    json::Json sanitizeJson(const json::Json& object) const;

    // The split of kelpforge.kube.implicitlyDroppedAttributes into items: at every "|", empty
    // items at the end dropped (an empty value gives one empty item); "none" gives none.
    static std::vector<std::string> dropItems(const std::string& value);

    // The refusal of a descriptor without a text kind: its name and what its kind is, never its
    // content (without a kind, a Secret cannot be told from another object to mask it).
    static util::InvalidArgumentError noTextKind(const json::Json& descriptor);

private:
    using Response = http::HttpResponsePtr;

    // Runs step on every item of a text (`array`: more than one object), a bounded number at a
    // time; the answers in completion order (none kept without keepAnswers), every failure
    // joined into one.
    lang::Future<std::vector<Response>>
    fanOut(std::vector<DescriptorItem> items, bool array, bool keepAnswers,
           std::function<lang::Future<Response>(const DescriptorItem&)> step);
    // Without keepAnswers, only the failures are kept and the list is empty.
    lang::Future<std::vector<Response>> applyItems(const std::string& content,
                                                   const std::string& extension,
                                                   const std::map<std::string, std::string>& labels,
                                                   bool keepAnswers);
    lang::Future<Response> doApply(const json::Json& raw, const json::Json& prepared,
                                   const std::map<std::string, std::string>& labels);
    lang::Future<Response> doApply(const json::Json& raw, const json::Json& descriptor,
                                   const Address& address, int32_t conflictRetries);
    lang::Future<Response> create(const json::Json& raw, const json::Json& descriptor,
                                  const Address& address, int32_t conflictRetries);
    lang::Future<Response> update(const json::Json& raw, const json::Json& descriptor,
                                  const Address& address, const Response& read);
    lang::Future<Response> doUpdate(const json::Json& raw, const json::Json& descriptor,
                                    const Address& address);
    lang::Future<json::Json> injectResourceVersionInDescriptor(const json::Json& descriptor,
                                                               const Address& address,
                                                               const std::string& failure);
    lang::Future<Response> doDelete(const json::Json& object, int32_t gracePeriodSeconds);
    lang::Future<Response> doDelete(const json::Json& object, int32_t gracePeriodSeconds,
                                    const Address& address);
    lang::Future<Response> doGet(const Address& address);
    lang::Future<json::Json> findNamed(const std::string& segment, const std::string& what,
                                       const std::string& nameSpace, const std::string& name);
    // One request through the connection, "Accept: application/json" set; a body is sent as
    // compact JSON with this content type.
    lang::Future<Response> send(const std::string& method, const std::string& url,
                                const json::Json* body,
                                const std::string& contentType = "application/json");
    std::string writeQuery() const;
    void logResponse(const Response& response) const;
    // The address resolution as an asynchronous result: its refusals fail it.
    lang::Future<Address> address(const json::Json& descriptor);

    service::Lazy<yaml::Yaml2JsonConverter> yaml2json_;
    service::Lazy<ApiPreloader> apiPreloader_;
    service::Lazy<HttpKubeClient> api_;
    service::Lazy<json::JsonProducer> jsonProducer_;
    service::Lazy<service::Scheduler> scheduledExecutorService_;
    std::shared_ptr<logging::TavoroLogger> log_;

    // Settings.
    std::string fieldValidation_ = "Strict";
    std::string rawResourceMapping_;
    std::string skipUpdateForKinds_ = "PersistentVolumeClaim";
    bool logDescriptorOnParsingError_ = true;
    std::set<std::string> statefulsetSpecAllowedAttributes_;
    std::string implicitlyDroppedAttributes_;
    bool putOnUpdate_ = false;
    bool force_ = false;
    std::string defaultPropagationPolicy_ = "Foreground";
    std::string customMetadataInjectionPoint_ = "labels";
    std::string patchContentType_ = "application/strategic-merge-patch+json";

    // Derived by init().
    std::map<std::string, std::string> resourceMapping_;
    std::vector<std::string> kindsToSkipUpdateIfPossible_;
    std::vector<json::JsonPatch> implicitlyDrops_;
    // Per drop, the member a single removal targets: a drop that does not fit an object leaves
    // it as it was, and finding that out by the patch's failure cost an exception per object.
    std::vector<std::optional<json::Json::json_pointer>> dropTargets_;
    Waits waits_;
};

template <class F>
auto KubeClient::forDescriptorWithOriginal(const std::optional<std::string>& logPrefix,
                                           const std::string& content, const std::string& extension,
                                           F callback) {
    using Result = std::invoke_result_t<F&, DescriptorItem&>;
    using T = typename Result::value_type;
    bool array = false;
    auto items = toItems(logPrefix, content, extension, array);
    if (!array) {
        return callback(items.front()).then([](const T& value) { return std::vector<T>{value}; });
    }
    std::vector<lang::Future<T>> stages;
    stages.reserve(items.size());
    for (auto& item : items) {
        stages.push_back(callback(item));
    }
    return lang::CompletionFutures::all(stages, lang::collectors::toList<T>(), true);
}

template <class F>
auto KubeClient::forDescriptor(const std::optional<std::string>& logPrefix,
                               const std::string& content, const std::string& extension,
                               F callback) {
    return forDescriptorWithOriginal(
        logPrefix, content, extension,
        [callback = std::move(callback)](const DescriptorItem& item) mutable {
            return callback(item.prepared);
        });
}

} // namespace kelpforge::core::kube
