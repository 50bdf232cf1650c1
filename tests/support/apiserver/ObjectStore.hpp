#pragma once

#include "Answer.hpp"
#include "ResourceCatalog.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>

namespace kelpforge::testsupport::apiserver {

// A REST request as the store reads it: the raw path, the decoded query members (first value
// of each name), the media type of the body and the body.
struct StoreRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    std::string contentType;
    std::string body;
};

// How long a deleted object stays readable with `metadata.deletionTimestamp` set: until it has
// been read `reads` times and `duration` has passed, or, with `whenEmpty`, as soon as a
// namespace holds nothing more. The default removes it at once, but for namespaces, which stay
// Terminating until their content is gone or a second has passed, as a namespace controller
// keeps them.
struct Termination {
    int reads = 0;
    std::chrono::milliseconds duration{0};
    bool whenEmpty = false;
    bool immediate() const { return reads <= 0 && duration.count() <= 0; }
};

// The objects of the stand-in and the REST semantics of a real API server over them: discovery,
// reads, lists, creations, replacements, patches, deletions, dry runs and field validation.
// One lock guards everything, so each request sees and leaves a consistent store.
class ObjectStore {
public:
    ObjectStore();

    Answer handle(const StoreRequest& request);

    // Stores an object as a creation would, without validation; throws std::invalid_argument
    // for a kind that is not served or a namespace that does not exist.
    void seed(Json object);
    // The stored object, or none.
    std::optional<Json> find(const std::string& apiVersion, const std::string& kind,
                             const std::string& ns, const std::string& name) const;
    std::uint64_t resourceVersion() const;
    // The objects a collection GET would list (kind and apiVersion included), or none when the
    // request names no collection; watches poll it.
    std::optional<std::vector<Json>> matching(const StoreRequest& request);

    // For every kind, or for one resource ("deployments").
    void setTermination(Termination termination);
    void setTermination(const std::string& plural, Termination termination);

private:
    struct Entry {
        Json object;
        std::string group;
        std::string plural;
        std::optional<std::chrono::steady_clock::time_point> deletedAt;
        int reads = 0; // reads since the deletion
        Termination termination;
    };
    struct Target {
        const ResourceType* type = nullptr;
        std::string ns;
        std::string name;
        std::string subresource;
    };
    struct Validation {
        std::string directive; // Strict, Warn or Ignore
        bool dryRun = false;
    };

    Answer handleLocked(const StoreRequest& request);
    Answer discovery(const std::string& path, bool& handled) const;
    Answer describe(const std::string& path, bool& handled) const;
    std::optional<Answer> resolve(const std::string& path, Target& target) const;
    std::optional<Answer> readWriteQuery(const StoreRequest& request, Validation& validation) const;

    Answer get(const Target& target, const StoreRequest& request);
    Answer list(const Target& target, const StoreRequest& request);
    std::vector<Json> select(const Target& target, const StoreRequest& request) const;
    Answer create(const Target& target, const StoreRequest& request, const Validation& validation,
                  std::optional<Json> body = std::nullopt);
    Answer replace(const Target& target, const StoreRequest& request, const Validation& validation);
    Answer patch(const Target& target, const StoreRequest& request, const Validation& validation);
    Answer remove(const Target& target, const StoreRequest& request);
    // The autoscaling/v1 Scale of a workload, read and written.
    Answer scale(const Target& target, const StoreRequest& request, const Validation* validation);

    // Checks and stores the new state of an existing object (replacement and patch alike).
    Answer update(const Target& target, Entry& entry, Json incoming, const Validation& validation,
                  std::vector<std::string> warnings);
    // Unknown top-level and metadata members: refused, warned about or dropped.
    std::optional<Answer> checkFields(const ResourceType& type, Json& object,
                                      const Validation& validation, const std::string& prefix,
                                      std::vector<std::string>& warnings) const;
    std::optional<Answer> checkNamespace(const Target& target) const;

    void store(const std::string& key, Entry entry);
    void finalize(const std::string& key);
    void sweep();
    Json present(const Entry& entry, const ResourceType& type) const;

    std::string newUid();
    std::string nextResourceVersion() { return std::to_string(++revision_); }
    static std::string now();
    static std::string keyOf(const std::string& group, const std::string& plural,
                             const std::string& ns, const std::string& name);
    Termination terminationFor(const std::string& plural) const;
    void applyDefaults(const ResourceType& type, Json& object, const Json* previous);
    bool holdsObjects(const std::string& ns) const;

    mutable std::mutex mutex_; // guards everything below
    ResourceCatalog catalog_;
    std::map<std::string, Entry> objects_; // by group, resource, namespace, name
    size_t terminating_ = 0;               // entries with a deletion time
    // Discovery documents by path, dropped whenever the served kinds change.
    mutable std::map<std::string, Answer> discoveryCache_;
    std::uint64_t revision_ = 0;
    std::uint32_t nextClusterIp_ = 1;
    std::mt19937_64 random_;
    Termination termination_;
    std::map<std::string, Termination> terminationByResource_;
};

} // namespace kelpforge::testsupport::apiserver
