#pragma once

#include "Answer.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelpforge::testsupport::apiserver {

// One kind the stand-in serves, with what a real server's registry says about it.
struct ResourceType {
    struct Subresource {
        std::string name; // "status", "scale"
        std::string kind;
        std::string group; // set when served by another group (scale: autoscaling/v1)
        std::string version;
    };

    std::string group; // "" for the core group
    std::string version;
    std::string plural;
    std::string singular;
    std::string kind;
    bool namespaced = true;
    std::vector<std::string> shortNames;
    std::vector<std::string> categories;
    std::vector<std::string> verbs;
    std::vector<Subresource> subresources;
    // Top-level members besides apiVersion, kind and metadata; fieldValidation judges by them.
    std::set<std::string> fields;
    bool anyField = false; // a custom resource whose schema keeps unknown members
    bool custom = false;   // defined by a CustomResourceDefinition
    // A PUT without metadata.resourceVersion is refused (custom resources, definitions).
    bool unconditionalUpdate = true;
    // A PUT of a missing object creates it.
    bool createOnUpdate = false;
    // Writes of the main resource keep the stored status.
    bool statusSubresource = false;
    // metadata.generation is kept and bumped on changes outside metadata and status.
    bool generation = false;
    std::string crdName; // the definition that serves it

    std::string groupVersion() const { return group.empty() ? version : group + "/" + version; }
    // "deployments.apps", "configmaps": how messages name the resource.
    std::string qualified() const { return group.empty() ? plural : plural + "." + group; }
    // "Deployment.apps": how validation messages name the kind.
    std::string qualifiedKind() const { return group.empty() ? kind : kind + "." + group; }
    bool hasSubresource(const std::string& name) const;
};

// The kinds served: the built-in ones plus those of the CustomResourceDefinitions stored, and
// the discovery documents that describe them. Not thread-safe: the object store guards it.
class ResourceCatalog {
public:
    ResourceCatalog();

    const ResourceType* find(const std::string& group, const std::string& version,
                             const std::string& plural) const;
    const ResourceType* findKind(const std::string& apiVersion, const std::string& kind) const;
    // Whether /api/<v> or /apis/<g>/<v> is served.
    bool servesGroupVersion(const std::string& group, const std::string& version) const;

    // A definition stored or replaced: its served versions become kinds of their own; removed:
    // they are gone. Returns the kinds it served before.
    void defineCustom(const Json& definition);
    std::vector<ResourceType> undefineCustom(const std::string& definitionName);

    Json apiVersions() const;
    Json apiGroupList() const;
    std::optional<Json> apiGroup(const std::string& group) const;
    std::optional<Json> apiResourceList(const std::string& group, const std::string& version) const;

    static Json customResourceStatus(const Json& definition);
    // The status a controller reports once a new Deployment has rolled out: every replica
    // available, conditions Available and Progressing true, so awaits on them can end.
    static Json deploymentStatus(const Json& deployment);

private:
    std::vector<std::string> groupOrder() const;

    std::vector<ResourceType> types_;
};

} // namespace kelpforge::testsupport::apiserver
