#pragma once

#include "core/json/Record.hpp"
#include "core/lang/Future.hpp"
#include "core/service/Lazy.hpp"
#include "logging/TavoroLogger.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace kelpforge::core::json {
class JsonProducer;
class Jsonb;
} // namespace kelpforge::core::json

namespace kelpforge::core::http {
class HttpResponse;
}

namespace kelpforge::core::kube {

class HttpKubeClient;
namespace model {
class APIResourceList;
}

// The run's API discovery cache: the core resource list ("/api/v1") is requested at creation,
// each further group version once, when the first object of a kind not learnt yet names it.
// Answers become URL templates keyed by resource key ("deployments" ->
// "/apis/apps/v1/namespaces/${namespace}/deployments").
//
// Each object waits only for the discoveries it needs (the core one and its own group version),
// so one failed discovery fails the objects of that group version and nothing else.
class ApiPreloader {
public:
    static constexpr const char* kClassName = "io.tavoro.kelpforge.core.kube.ApiPreloader";
    static constexpr const char* kCorePath = "/api/v1";
    static constexpr std::chrono::milliseconds kDisposalWait{60000};

    // Learnt templates: written by the threads that process answers, read without the
    // preloader's lock from any thread.
    class BaseUrls {
    public:
        std::optional<std::string> find(const std::string& key) const;
        bool contains(const std::string& key) const;
        size_t size() const;
        // Adds or replaces every entry.
        void putAll(const std::vector<std::pair<std::string, std::string>>& entries);

    private:
        mutable std::shared_mutex lock_; // guards templates_
        std::map<std::string, std::string> templates_;
    };

    explicit ApiPreloader(service::Registry& registry);
    // For tests: the longest wait for pending discoveries at disposal.
    ApiPreloader(service::Registry& registry, std::chrono::milliseconds disposalWait);
    ~ApiPreloader();
    ApiPreloader(const ApiPreloader&) = delete;
    ApiPreloader& operator=(const ApiPreloader&) = delete;

    // What an object must wait for before its URL is resolved: the core discovery and, when its
    // key is not learnt and its apiVersion is a group version, that group version's discovery
    // (requested now unless it was before). A failure names the object and the discovery path
    // and carries the discovery's failure. Throws InvalidArgumentError for an apiVersion that is
    // not a text or not a safe group version, before anything is sent.
    lang::Future<lang::Unit> ensureResourceSpec(const json::Json& descriptor,
                                                const std::string& resourceKey);
    // The live map of learnt templates.
    const BaseUrls& getBaseUrls() const;

    // Start-up: registers the core discovery.
    void init();
    // Disposal: waits at most the disposal wait for every discovery registered; a failed or
    // timed-out wait is logged at SEVERE. Nothing is cancelled.
    void destroy();
    // Registry close.
    void close() { destroy(); }

    // The discovery path of an apiVersion ("/apis/" + it); InvalidArgumentError, naming the
    // object, when it could change which URL is called (empty segments, "." or "..", more than
    // group and version, or characters outside a path segment).
    static std::string discoveryPath(const std::string& apiVersion, const std::string& object);

private:
    // Shared with the continuations of the requests, which may complete after disposal.
    struct State {
        std::shared_ptr<logging::TavoroLogger> log;
        std::mutex lock; // guards fetched and pending; nothing else runs under it
        // Discovery path -> its outcome; entries are never removed, so each path is asked once.
        std::map<std::string, lang::Future<lang::Unit>> fetched;
        // Completes when every discovery registered so far has completed (the first failure in
        // registration order); waited for at disposal.
        std::optional<lang::Future<lang::Unit>> pending;
        BaseUrls baseUrls;
    };
    using Starter = std::function<lang::Future<lang::Unit>()>;

    lang::Future<lang::Unit> chainedAPIResourceListFetch(const std::string& path,
                                                         const Starter& starter);
    Starter starterFor(const std::string& path);
    static void processResourceListDefinition(State& state, const json::Jsonb& jsonb,
                                              const std::string& path,
                                              const http::HttpResponse& response);
    static void doProcessResourceListDefinition(State& state, const std::string& path,
                                                const model::APIResourceList& answer);

    service::Lazy<HttpKubeClient> api_;
    service::Lazy<json::JsonProducer> jsonProducer_;
    std::chrono::milliseconds disposalWait_;
    std::shared_ptr<State> state_;
    bool destroyed_ = false;
};

} // namespace kelpforge::core::kube
