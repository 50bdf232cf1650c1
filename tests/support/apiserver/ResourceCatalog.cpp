#include "ResourceCatalog.hpp"

#include <algorithm>

namespace kelpforge::testsupport::apiserver {
namespace {

using Strings = std::vector<std::string>;

// Advertised for built-in and custom types alike; fromRow narrows the list for namespaces.
const Strings kAllVerbs = {"create", "delete", "deletecollection", "get",
                           "list",   "patch",  "update",           "watch"};
// Advertised for each subresource but "finalize", which apiResourceList limits to "update".
const Strings kSubresourceVerbs = {"get", "patch", "update"};

// One built-in kind in compact form, which fromRow expands into a ResourceType. Rows are filled by
// position, so a new member belongs at the end with a default; put anywhere else, it would shift
// the values of existing rows.
struct Row {
    const char* group;
    const char* plural;
    const char* singular;
    const char* kind;
    bool namespaced;
    Strings shortNames;
    // Top-level members peculiar to the kind. The common apiVersion, kind and metadata are not
    // listed, and defineCustom leaves them out in the same way.
    std::set<std::string> fields;
    // Subresources: "status", "scale" (autoscaling/v1 Scale), "finalize".
    Strings subresources;
    // The three flags trail with defaults so that a row names them only up to the last one it
    // changes. Services end in "false, true", which leaves generation off and turns createOnUpdate
    // on; disruption budgets end in "true, false, false" to reach unconditionalUpdate.
    bool generation = false;
    bool createOnUpdate = false;
    bool unconditionalUpdate = true;
};

// Field sets that several rows share; each row copies the set it names.
const std::set<std::string> kSpecStatus = {"spec", "status"};
const std::set<std::string> kRules = {"rules"};
const std::set<std::string> kBinding = {"subjects", "roleRef"};

// The kinds a fresh cluster serves, with their strategies' answers to "may a PUT create?",
// "may a PUT leave out the resource version?" and "is there a status subresource?".
const std::vector<Row>& builtInRows() {
    // Built on the first call and shared from then on. The order of the rows becomes the order of
    // types_, which decides which entry a search meets first.
    static const std::vector<Row> rows = {
        {"",
         "namespaces",
         "namespace",
         "Namespace",
         false,
         {"ns"},
         kSpecStatus,
         {"finalize", "status"}},
        {"",
         "configmaps",
         "configmap",
         "ConfigMap",
         true,
         {"cm"},
         {"data", "binaryData", "immutable"},
         {}},
        {"",
         "secrets",
         "secret",
         "Secret",
         true,
         {},
         {"data", "stringData", "type", "immutable"},
         {}},
        {"", "services", "service", "Service", true, {"svc"}, kSpecStatus, {"status"}, false, true},
        {"",
         "serviceaccounts",
         "serviceaccount",
         "ServiceAccount",
         true,
         {"sa"},
         {"secrets", "imagePullSecrets", "automountServiceAccountToken"},
         {}},
        {"", "pods", "pod", "Pod", true, {"po"}, kSpecStatus, {"status"}},
        {"",
         "persistentvolumeclaims",
         "persistentvolumeclaim",
         "PersistentVolumeClaim",
         true,
         {"pvc"},
         kSpecStatus,
         {"status"}},
        {"",
         "persistentvolumes",
         "persistentvolume",
         "PersistentVolume",
         false,
         {"pv"},
         kSpecStatus,
         {"status"}},
        {"", "nodes", "node", "Node", false, {"no"}, kSpecStatus, {"status"}},
        {"", "endpoints", "endpoints", "Endpoints", true, {"ep"}, {"subsets"}, {}, false, true},
        {"",
         "events",
         "event",
         "Event",
         true,
         {"ev"},
         {"involvedObject", "reason", "message", "source", "firstTimestamp", "lastTimestamp",
          "count", "type", "eventTime", "series", "action", "related", "reportingComponent",
          "reportingInstance"},
         {},
         false,
         true},
        {"apps",
         "deployments",
         "deployment",
         "Deployment",
         true,
         {"deploy"},
         kSpecStatus,
         {"scale", "status"},
         true},
        {"apps",
         "statefulsets",
         "statefulset",
         "StatefulSet",
         true,
         {"sts"},
         kSpecStatus,
         {"scale", "status"},
         true},
        {"apps",
         "daemonsets",
         "daemonset",
         "DaemonSet",
         true,
         {"ds"},
         kSpecStatus,
         {"status"},
         true},
        {"apps",
         "replicasets",
         "replicaset",
         "ReplicaSet",
         true,
         {"rs"},
         kSpecStatus,
         {"scale", "status"},
         true},
        {"apps",
         "controllerrevisions",
         "controllerrevision",
         "ControllerRevision",
         true,
         {},
         {"data", "revision"},
         {}},
        {"batch", "jobs", "job", "Job", true, {}, kSpecStatus, {"status"}, true},
        {"batch", "cronjobs", "cronjob", "CronJob", true, {"cj"}, kSpecStatus, {"status"}, true},
        {"autoscaling",
         "horizontalpodautoscalers",
         "horizontalpodautoscaler",
         "HorizontalPodAutoscaler",
         true,
         {"hpa"},
         kSpecStatus,
         {"status"},
         true},
        {"rbac.authorization.k8s.io", "roles", "role", "Role", true, {}, kRules, {}, false, true},
        {"rbac.authorization.k8s.io",
         "rolebindings",
         "rolebinding",
         "RoleBinding",
         true,
         {},
         kBinding,
         {},
         false,
         true},
        {"rbac.authorization.k8s.io",
         "clusterroles",
         "clusterrole",
         "ClusterRole",
         false,
         {},
         {"rules", "aggregationRule"},
         {},
         false,
         true},
        {"rbac.authorization.k8s.io",
         "clusterrolebindings",
         "clusterrolebinding",
         "ClusterRoleBinding",
         false,
         {},
         kBinding,
         {},
         false,
         true},
        {"networking.k8s.io",
         "ingresses",
         "ingress",
         "Ingress",
         true,
         {"ing"},
         kSpecStatus,
         {"status"},
         true},
        {"networking.k8s.io",
         "ingressclasses",
         "ingressclass",
         "IngressClass",
         false,
         {},
         {"spec"},
         {}},
        {"networking.k8s.io",
         "networkpolicies",
         "networkpolicy",
         "NetworkPolicy",
         true,
         {"netpol"},
         {"spec"},
         {},
         true},
        {"policy",
         "poddisruptionbudgets",
         "poddisruptionbudget",
         "PodDisruptionBudget",
         true,
         {"pdb"},
         kSpecStatus,
         {"status"},
         true,
         false,
         false},
        {"apiextensions.k8s.io",
         "customresourcedefinitions",
         "customresourcedefinition",
         "CustomResourceDefinition",
         false,
         {"crd", "crds"},
         kSpecStatus,
         {"status"},
         true,
         false,
         false},
    };
    return rows;
}

// The order in which a real server lists its groups.
const Strings kGroupOrder = {"",
                             "apps",
                             "autoscaling",
                             "batch",
                             "networking.k8s.io",
                             "policy",
                             "rbac.authorization.k8s.io",
                             "apiextensions.k8s.io"};

// The version is fixed to v1 for each built-in kind, so serving one under another version takes
// more than a new row.
ResourceType fromRow(const Row& row) {
    ResourceType type;
    type.group = row.group;
    type.version = "v1";
    type.plural = row.plural;
    type.singular = row.singular;
    type.kind = row.kind;
    type.namespaced = row.namespaced;
    type.shortNames = row.shortNames;
    type.fields = row.fields;
    type.verbs = kAllVerbs;
    // Namespaces cannot be deleted as a collection in Kubernetes, so this list is the full one
    // without "deletecollection".
    if (type.plural == "namespaces") {
        type.verbs = {"create", "delete", "get", "list", "patch", "update", "watch"};
    }
    // Category membership is what lets a client expand "kubectl get all" into concrete resources,
    // so a kind left out here is not part of that expansion.
    if (type.kind == "Pod" || type.kind == "Deployment" || type.kind == "StatefulSet" ||
        type.kind == "DaemonSet" || type.kind == "ReplicaSet" || type.kind == "Service" ||
        type.kind == "Job" || type.kind == "CronJob" || type.kind == "HorizontalPodAutoscaler") {
        type.categories = {"all"};
    }
    for (const auto& name : row.subresources) {
        // Scale is a kind of its own in autoscaling/v1, whatever group the workload belongs to.
        // The other subresources exchange the parent kind, and their empty group tells
        // apiResourceList to leave out group and version.
        if (name == "scale") {
            type.subresources.push_back({"scale", "Scale", "autoscaling", "v1"});
        } else {
            type.subresources.push_back({name, type.kind, "", ""});
        }
        // The flag repeats what the subresource list already says and must agree with it;
        // defineCustom sets the two together as well.
        if (name == "status") {
            type.statusSubresource = true;
        }
    }
    type.generation = row.generation;
    type.createOnUpdate = row.createOnUpdate;
    type.unconditionalUpdate = row.unconditionalUpdate;
    return type;
}

// Meant for named groups: with an empty group the text would start with a slash. apiGroup, its
// caller, finds no versions for the core group and so never gets here with one.
Json groupVersionEntry(const std::string& group, const std::string& version) {
    return Json{{"groupVersion", group + "/" + version}, {"version", version}};
}

// Tolerates malformed definitions: a value that is no array gives an empty list, and elements that
// are no strings are skipped.
Strings stringsOf(const Json& value) {
    Strings out;
    if (value.is_array()) {
        for (const auto& item : value) {
            if (item.is_string()) {
                out.push_back(item.get<std::string>());
            }
        }
    }
    return out;
}

// An absent member, one of another type and a non-object all read as empty text, so callers need
// no checks of their own and cannot tell these cases apart.
std::string textOf(const Json& object, const char* name) {
    if (object.is_object() && object.contains(name) && object[name].is_string()) {
        return object[name].get<std::string>();
    }
    return "";
}

} // namespace

bool ResourceType::hasSubresource(const std::string& name) const {
    return std::any_of(subresources.begin(), subresources.end(),
                       [&](const Subresource& s) { return s.name == name; });
}

// Built-in types go in first and custom ones are appended later, so find and findKind return the
// built-in type if a definition repeats its names.
ResourceCatalog::ResourceCatalog() {
    for (const auto& row : builtInRows()) {
        types_.push_back(fromRow(row));
    }
}

// All three parts must match exactly; the core group is the empty string. The pointer leads into
// types_, so it must not be kept across defineCustom or undefineCustom, which may move or remove
// the element. Null means the resource is not served.
const ResourceType* ResourceCatalog::find(const std::string& group, const std::string& version,
                                          const std::string& plural) const {
    for (const auto& type : types_) {
        if (type.group == group && type.version == version && type.plural == plural) {
            return &type;
        }
    }
    return nullptr;
}

// Looks up by what an object's body states, where find goes by the parts of a request path. The
// same limit on keeping the pointer applies.
const ResourceType* ResourceCatalog::findKind(const std::string& apiVersion,
                                              const std::string& kind) const {
    for (const auto& type : types_) {
        if (type.groupVersion() == apiVersion && type.kind == kind) {
            return &type;
        }
    }
    return nullptr;
}

// A group version exists only through its types: once the last of them is removed, it stops being
// served.
bool ResourceCatalog::servesGroupVersion(const std::string& group,
                                         const std::string& version) const {
    return std::any_of(types_.begin(), types_.end(), [&](const ResourceType& type) {
        return type.group == group && type.version == version;
    });
}

// Adds one type for each served version of the definition. The definition must be an object with a
// metadata member, since indexing a const Json by an absent key is undefined behaviour.
void ResourceCatalog::defineCustom(const Json& definition) {
    std::string name = textOf(definition["metadata"], "name");
    // Clears the types of an earlier state first, so applying a changed definition again replaces
    // them instead of leaving duplicates, and a version that is no longer served disappears.
    undefineCustom(name);
    const Json& spec = definition.value("spec", Json::object());
    const Json& names = spec.value("names", Json::object());
    for (const auto& version : spec.value("versions", Json::array())) {
        // A version without a "served" member counts as not served. With v1alpha1 marked false and
        // v1 marked true, just v1 becomes a type.
        if (!version.is_object() || !version.value("served", false)) {
            continue;
        }
        ResourceType type;
        type.group = textOf(spec, "group");
        type.version = textOf(version, "name");
        type.plural = textOf(names, "plural");
        type.singular = textOf(names, "singular");
        // The singular name defaults to the kind in lower case, so "Widget" gives "widget". The
        // cast to unsigned char matters because tolower is undefined for negative values.
        if (type.singular.empty()) {
            std::string kind = textOf(names, "kind");
            std::transform(kind.begin(), kind.end(), std::back_inserter(type.singular),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        }
        type.kind = textOf(names, "kind");
        // A missing or unknown scope counts as namespaced; only the exact text "Cluster" makes the
        // type cluster-wide.
        type.namespaced = textOf(spec, "scope") != "Cluster";
        type.shortNames = stringsOf(names.value("shortNames", Json::array()));
        type.categories = stringsOf(names.value("categories", Json::array()));
        type.verbs = kAllVerbs;
        type.custom = true;
        // Unlike most built-in rows, a custom type does not accept a replacement that leaves out
        // the resource version.
        type.unconditionalUpdate = false;
        type.generation = true;
        // Ties the type to its definition; undefineCustom finds all versions of a definition by
        // this name.
        type.crdName = name;
        const Json& subresources = version.value("subresources", Json::object());
        // Presence alone switches a subresource on, because definitions usually write it as an
        // empty object, as in "status": {}.
        if (subresources.contains("status")) {
            type.subresources.push_back({"status", type.kind, "", ""});
            type.statusSubresource = true;
        }
        if (subresources.contains("scale")) {
            type.subresources.push_back({"scale", "Scale", "autoscaling", "v1"});
        }
        // Each missing level falls back to an empty object, so a version without a schema arrives
        // at the next test with no properties.
        const Json schema =
            version.value("schema", Json::object()).value("openAPIV3Schema", Json::object());
        // Without listed properties there is nothing to tell known members from unknown ones, so
        // any top-level field is accepted. The preserve flag has the same effect even when
        // properties are listed.
        if (schema.value("x-kubernetes-preserve-unknown-fields", false) ||
            !schema.contains("properties")) {
            type.anyField = true;
        } else {
            for (const auto& [field, ignored] : schema["properties"].items()) {
                // These members belong to every Kubernetes object, so fields holds just the rest:
                // a schema with "metadata", "spec" and "status" yields "spec" and "status".
                if (field != "apiVersion" && field != "kind" && field != "metadata") {
                    type.fields.insert(field);
                }
            }
        }
        types_.push_back(std::move(type));
    }
}

// Returns copies of the removed types, so a caller can still see which resources are gone.
// Built-in types never match because of the custom flag, and an unknown name removes nothing and
// returns an empty list.
std::vector<ResourceType> ResourceCatalog::undefineCustom(const std::string& definitionName) {
    std::vector<ResourceType> removed;
    auto gone = [&](const ResourceType& type) {
        return type.custom && type.crdName == definitionName;
    };
    // The copy has to come before remove_if, which moves the surviving elements forward and leaves
    // unspecified values behind.
    std::copy_if(types_.begin(), types_.end(), std::back_inserter(removed), gone);
    types_.erase(std::remove_if(types_.begin(), types_.end(), gone), types_.end());
    return removed;
}

// Named groups in the order discovery lists them: the built-in ones first, then the custom ones. A
// built-in group has to be in kGroupOrder to appear at all, since the second pass considers only
// custom types.
std::vector<std::string> ResourceCatalog::groupOrder() const {
    Strings order;
    for (const auto& group : kGroupOrder) {
        // The core group has no name and is announced through apiVersions, not through the list of
        // named groups.
        if (!group.empty()) {
            order.push_back(group);
        }
    }
    Strings custom;
    for (const auto& type : types_) {
        // A custom type may join a built-in group or share its group with others, so both lists
        // are searched to keep each group single.
        if (type.custom && std::find(order.begin(), order.end(), type.group) == order.end() &&
            std::find(custom.begin(), custom.end(), type.group) == custom.end()) {
            custom.push_back(type.group);
        }
    }
    // Sorting makes the result independent of the order in which definitions were created:
    // b.example and then a.example come out as a.example, b.example.
    std::sort(custom.begin(), custom.end());
    order.insert(order.end(), custom.begin(), custom.end());
    return order;
}

// Describes the core group, which has its own document kind and v1 as its only version here. The
// client range covers every IPv4 client, so all get the same server entry.
Json ResourceCatalog::apiVersions() const {
    return Json{{"kind", "APIVersions"},
                {"versions", Json::array({"v1"})},
                {"serverAddressByClientCIDRs",
                 Json::array({Json{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", "127.0.0.1"}}})}};
}

// Gathers the distinct versions of a group in catalog order. The result is none for the core group
// and for a group without types.
std::optional<Json> ResourceCatalog::apiGroup(const std::string& group) const {
    Strings versions;
    for (const auto& type : types_) {
        if (type.group == group && !group.empty() &&
            std::find(versions.begin(), versions.end(), type.version) == versions.end()) {
            versions.push_back(type.version);
        }
    }
    if (versions.empty()) {
        return std::nullopt;
    }
    Json entries = Json::array();
    for (const auto& version : versions) {
        entries.push_back(groupVersionEntry(group, version));
    }
    // The preferred version is simply the first one met: if the only definition in a group serves
    // v1 and then v2, v1 is preferred.
    return Json{{"kind", "APIGroup"},
                {"apiVersion", "v1"},
                {"name", group},
                {"versions", entries},
                {"preferredVersion", entries.front()}};
}

Json ResourceCatalog::apiGroupList() const {
    Json groups = Json::array();
    for (const auto& group : groupOrder()) {
        if (auto entry = apiGroup(group)) {
            // A group inside the list carries no type information of its own, so the two members
            // of the standalone document are removed. The entry is a fresh value, and erasing them
            // affects nothing else.
            entry->erase("kind");
            entry->erase("apiVersion");
            groups.push_back(*entry);
        }
    }
    return Json{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}};
}

// Lists the resources and subresources of one group version, or gives none when no type belongs to
// it, so the result never has an empty resource list.
std::optional<Json> ResourceCatalog::apiResourceList(const std::string& group,
                                                     const std::string& version) const {
    if (!servesGroupVersion(group, version)) {
        return std::nullopt;
    }
    std::vector<Json> resources;
    for (const auto& type : types_) {
        if (type.group != group || type.version != version) {
            continue;
        }
        Json item = Json::object();
        item["name"] = type.plural;
        item["singularName"] = type.singular;
        item["namespaced"] = type.namespaced;
        item["kind"] = type.kind;
        item["verbs"] = type.verbs;
        // Empty lists are left out of the document altogether instead of being written as empty
        // arrays.
        if (!type.shortNames.empty()) {
            item["shortNames"] = type.shortNames;
        }
        if (!type.categories.empty()) {
            item["categories"] = type.categories;
        }
        resources.push_back(item);
        for (const auto& sub : type.subresources) {
            Json subItem = Json::object();
            subItem["name"] = type.plural + "/" + sub.name;
            subItem["singularName"] = "";
            subItem["namespaced"] = type.namespaced;
            // Only a subresource whose kind lives in another group names its group and version:
            // "deployments/scale" says autoscaling and v1, "deployments/status" neither.
            if (!sub.group.empty()) {
                subItem["group"] = sub.group;
                subItem["version"] = sub.version;
            }
            subItem["kind"] = sub.kind;
            subItem["verbs"] = sub.name == "finalize" ? Strings{"update"} : kSubresourceVerbs;
            resources.push_back(subItem);
        }
    }
    // Sorting by name puts a resource directly before its subresources, because a prefix sorts
    // before longer names: "deployments", "deployments/scale", "deployments/status".
    std::stable_sort(resources.begin(), resources.end(), [](const Json& a, const Json& b) {
        return a["name"].get<std::string>() < b["name"].get<std::string>();
    });
    return Json{{"kind", "APIResourceList"},
                {"apiVersion", "v1"},
                {"groupVersion", group.empty() ? version : group + "/" + version},
                {"resources", resources}};
}

// Computes the status of a rollout that has already finished. The observed generation equals the
// object's own and all replica counts agree, which is what clients waiting for a rollout compare.
// With 3 replicas and generation 2, observedGeneration is 2 and the four counts are 3.
Json ResourceCatalog::deploymentStatus(const Json& deployment) {
    // Kubernetes defaults a Deployment to one replica, so an absent or non-numeric count is read
    // as 1. An explicit 0 is kept.
    Json replicas = 1;
    if (deployment.contains("spec") && deployment["spec"].is_object() &&
        deployment["spec"].contains("replicas") && deployment["spec"]["replicas"].is_number()) {
        replicas = deployment["spec"]["replicas"];
    }
    Json generation = 1;
    if (deployment.contains("metadata") && deployment["metadata"].is_object() &&
        deployment["metadata"].contains("generation")) {
        generation = deployment["metadata"]["generation"];
    }
    return Json{{"observedGeneration", generation},
                {"replicas", replicas},
                {"updatedReplicas", replicas},
                {"readyReplicas", replicas},
                {"availableReplicas", replicas},
                {"conditions",
                 Json::array({Json{{"type", "Available"},
                                   {"status", "True"},
                                   {"reason", "MinimumReplicasAvailable"},
                                   {"message", "Deployment has minimum availability."}},
                              Json{{"type", "Progressing"},
                                   {"status", "True"},
                                   {"reason", "NewReplicaSetAvailable"},
                                   {"message", "ReplicaSet has successfully progressed."}}})}};
}

// Computes the status of a definition that has been accepted, with both conditions True from the
// start, so a client that waits for Established can go on to create objects.
Json ResourceCatalog::customResourceStatus(const Json& definition) {
    const Json& spec = definition.value("spec", Json::object());
    Json stored = Json::array();
    for (const auto& version : spec.value("versions", Json::array())) {
        // Storing and serving are separate flags: a version counts here through "storage" even if
        // defineCustom skips it as not served.
        if (version.is_object() && version.value("storage", false)) {
            stored.push_back(version.value("name", ""));
        }
    }
    // A copy, so the defaults filled in below show up in acceptedNames while the definition's spec
    // stays as it was submitted.
    Json names = spec.value("names", Json::object());
    // Names given in the spec win; only absent ones are derived from the kind. "Widget" gives the
    // singular "widget" and the list kind "WidgetList", and without a textual kind both stay
    // absent.
    if (!names.contains("singular") && names.contains("kind") && names["kind"].is_string()) {
        std::string lower = names["kind"].get<std::string>();
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        names["singular"] = lower;
    }
    if (!names.contains("listKind") && names.contains("kind") && names["kind"].is_string()) {
        names["listKind"] = names["kind"].get<std::string>() + "List";
    }
    return Json{
        {"conditions", Json::array({Json{{"type", "NamesAccepted"},
                                         {"status", "True"},
                                         {"reason", "NoConflicts"},
                                         {"message", "no conflicts found"}},
                                    Json{{"type", "Established"},
                                         {"status", "True"},
                                         {"reason", "InitialNamesAccepted"},
                                         {"message", "the initial names have been accepted"}}})},
        {"acceptedNames", names},
        {"storedVersions", stored}};
}

} // namespace kelpforge::testsupport::apiserver
