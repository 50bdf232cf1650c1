/*
 * Turns descriptor text into JSON objects and works out the URL each object lives at. The settings
 * bound by options() are digested by init() into the resource mapping, the kind list and the
 * drops, which later methods only read; init() therefore runs after the settings are filled and
 * before any parsing or addressing. toItems() parses a text through toJson() and pairs each object
 * with its sanitizeJson() form, while injectMetadata() builds a labelled copy. resolveAddress()
 * checks kind, name and namespace, waits for discovery, then lets toBaseUri() choose the
 * collection URL.
 */
#include "core/kube/KubeClient.hpp"

#include "core/configuration/process/Properties.hpp"
#include "core/json/JsonProducer.hpp"
#include "core/json/JsonProvider.hpp"
#include "core/kube/ApiPreloader.hpp"
#include "core/kube/HttpKubeClient.hpp"
#include "core/kube/ResourceNames.hpp"
#include "core/kube/SecretMasker.hpp"
#include "core/service/Scheduler.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Hashing.hpp"
#include "core/util/Text.hpp"
#include "core/yaml/Yaml2JsonConverter.hpp"
#include "logging/TavoroLoggers.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace kelpforge::core::kube {

using json::Json;
using util::InvalidArgumentError;
using util::InvalidStateError;

namespace {

// The members of an object sorted by the UTF-16 code units of their names.
std::vector<std::pair<std::string, const Json*>> sortedMembers(const Json& object) {
    // The pointers refer into `object`, so the result can be used only while that object lives
    // unchanged. The loops of injectMetadata() meet this by passing parts of their own const
    // argument.
    std::vector<std::pair<std::string, const Json*>> members;
    members.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it) {
        members.emplace_back(it.key(), &it.value());
    }
    // Comparing the UTF-8 bytes would give another order above U+FFFF: U+1F600 begins with the
    // code unit D83D and so sorts before U+FF5E here, but after it by bytes.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
        return ResourceNames::utf16Less(a.first, b.first);
    });
    return members;
}

std::string quoted(const std::string& text) {
    return json::JsonProvider::quote(text);
}

// The `metadata.<member>` text of an object, or nothing when absent.
std::optional<std::string> metadataText(const Json& descriptor, const char* member,
                                        const std::string& object) {
    // Missing metadata, or metadata that is not an object, counts as an absent member and not as
    // an error; resolveAddress() refuses a missing name itself.
    auto metadata = descriptor.find("metadata");
    if (metadata == descriptor.end() || !metadata->is_object()) {
        return std::nullopt;
    }
    auto found = metadata->find(member);
    if (found == metadata->end()) {
        return std::nullopt;
    }
    // A member that is present but no string is refused, null included. For a Pod with the name 5
    // the text reads "The metadata.name of null (pods) is not a text: 5", because no name is known
    // yet.
    if (!found->is_string()) {
        throw InvalidArgumentError("The metadata." + std::string(member) + " of " + object +
                                   " is not a text: " + found->dump());
    }
    return found->get<std::string>();
}

// The values checked here end up in a URL without any escaping, so one that is not a plain path
// segment has to stop the call. `what` names the offending part in the message and `object` the
// descriptor it came from.
void refuseUnsafe(const std::string& what, const std::string& value, const std::string& object) {
    if (auto reason = ResourceNames::unsafeSegment(value)) {
        throw InvalidArgumentError("Can't address " + object + ": its " + what + " " +
                                   quoted(value) + " can't be a URL path segment (" + *reason +
                                   ")");
    }
}

// The member a removal of `path` targets, or nothing when the path is no JSON Pointer (the
// patch reports that when it is applied).
std::optional<Json::json_pointer> dropTarget(const std::string& path) {
    // The constructor throws on text such as `abc`, which is not empty and has no leading slash.
    // The empty result makes sanitizeJson() skip its presence test and try the patch directly.
    try {
        return Json::json_pointer(path);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

} // namespace

bool operator==(const KubeClient::DescriptorItem& a, const KubeClient::DescriptorItem& b) {
    return a.raw == b.raw && a.prepared == b.prepared;
}

int32_t KubeClient::DescriptorItem::hashCode() const {
    // Unsigned arithmetic wraps on overflow, where signed overflow would be undefined, so the cast
    // comes last. The steps add up to 3481 + 59 * hash(raw) + hash(prepared) modulo 2^32, which
    // makes the order of the two forms count.
    uint32_t h = 1;
    h = h * 59 + static_cast<uint32_t>(util::hashing::of(raw.dump()));
    h = h * 59 + static_cast<uint32_t>(util::hashing::of(prepared.dump()));
    return static_cast<int32_t>(h);
}

std::string KubeClient::DescriptorItem::toString() const {
    json::JsonProvider writer;
    // Both forms go through the masker, since the drops need not remove a Secret's values from
    // `prepared`.
    return "KubeClient.DescriptorItem(raw=" + writer.write(SecretMasker::maskDescriptors(raw)) +
           ", prepared=" + writer.write(SecretMasker::maskDescriptors(prepared)) + ")";
}

KubeClient::KubeClient(service::Registry& registry)
    : yaml2json_(registry), apiPreloader_(registry), api_(registry), jsonProducer_(registry),
      scheduledExecutorService_(registry), log_(logging::TavoroLoggers::getLogger(kClassName)) {}

// Defined here and not in the header because the header only forward-declares the services held by
// the Lazy members; the includes above make those types complete.
KubeClient::~KubeClient() = default;

// Binds each setting to its field, property key, default text and help text. Several defaults are
// repeated as field initialisers in the header, so change both together. The allowed StatefulSet
// members and the implicit drops have no such initialiser and stay empty until the table has been
// applied.
const configuration::OptionTable<KubeClient>& KubeClient::options() {
    using configuration::option;
    // Built on the first call and shared by every client afterwards; the language makes this
    // initialisation happen once even with concurrent callers.
    static const configuration::OptionTable<KubeClient> table{
        kClassName,
        {option(&KubeClient::customMetadataInjectionPoint_, "customMetadataInjectionPoint",
                "kelpforge.kube.customMetadataInjectionPoint", "labels",
                "Name of the member of an object's `metadata` that receives custom metadata (the "
                "tool's own labels, the rollout timestamp): `labels`, `annotations` or any other "
                "member name."),
         option(&KubeClient::defaultPropagationPolicy_, "defaultPropagationPolicy",
                "kelpforge.kube.defaultPropagationPolicy", "Foreground",
                "`propagationPolicy` of deletions when the descriptor names none: `Orphan`, "
                "`Foreground` or `Background`."),
         option(&KubeClient::fieldValidation_, "fieldValidation", "kelpforge.kube.fieldValidation",
                "Strict",
                "Server-side field validation asked for on writes: `Strict`, `Warn` or `Ignore`; "
                "`skip` leaves the query parameter out."),
         option(&KubeClient::statefulsetSpecAllowedAttributes_, "statefulsetSpecAllowedAttributes",
                "kelpforge.kube.filters.statefuleset.spec.allowed",
                "replicas,template,updateStrategy,persistentVolumeClaimRetentionPolicy,"
                "minReadySeconds,serviceName,selector",
                "The members of a StatefulSet's `spec` kept when it is updated (comma "
                "separated)."),
         option(&KubeClient::force_, "force", "kelpforge.kube.force", "false",
                "If `true` an update deletes the object and creates it again; a descriptor can ask "
                "for it alone with the annotation `io.tavoro.kelpforge/force`."),
         option(&KubeClient::implicitlyDroppedAttributes_, "implicitlyDroppedAttributes",
                "kelpforge.kube.implicitlyDroppedAttributes",
                "/$schema|/$kelpforgeIgnoredLintingRules",
                "Drops applied to every parsed object, separated by `|`: each a JSON Pointer to "
                "remove, or a JSON Patch document (starting with `[`). `none` drops nothing."),
         option(&KubeClient::logDescriptorOnParsingError_, "logDescriptorOnParsingError",
                "kelpforge.kube.logDescriptorOnParsingError", "true",
                "If `true` a parsing error carries the whole descriptor text."),
         option(&KubeClient::patchContentType_, "patchContentType",
                "kelpforge.kube.patchContentType", "application/strategic-merge-patch+json",
                "Content type of update PATCH requests; a descriptor can set its own with the "
                "annotation `io.tavoro.kelpforge/patchContentType`."),
         option(&KubeClient::putOnUpdate_, "putOnUpdate", "kelpforge.kube.putOnUpdate", "false",
                "If `true` updates are sent as PUT instead of PATCH; a descriptor can ask for it "
                "alone with the annotation `io.tavoro.kelpforge/putOnUpdate`."),
         option(&KubeClient::rawResourceMapping_, "rawResourceMapping",
                "kelpforge.kube.resourceMapping", "",
                "User resource mapping in properties syntax: one line per resource key (the kind "
                "lower-cased followed by `s`), then `=`, then a collection path (after the base "
                "API URL) or a full URL."),
         option(&KubeClient::skipUpdateForKinds_, "skipUpdateForKinds",
                "kelpforge.kube.skipUpdateForKinds", "PersistentVolumeClaim",
                "Kinds of objects whose update is skipped when nothing changed (comma "
                "separated).")}};
    return table;
}

// Only the exact text `none` switches the drops off. There is no escape for the separator, so a
// `|` inside a JSON Patch document would cut it in two.
std::vector<std::string> KubeClient::dropItems(const std::string& value) {
    if (value == "none") {
        return {};
    }
    std::vector<std::string> items;
    size_t start = 0;
    while (true) {
        auto end = value.find('|', start);
        items.push_back(value.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    // `a|b||` first splits into a, b and two empty items, and the two at the end go. An empty item
    // before another one stays, as in `|a`. The loop stops at one item, which leaves a lone empty
    // item to the next test.
    while (items.size() > 1 && items.back().empty()) {
        items.pop_back();
    }
    // Tells `|`, shrunk by now to one empty item, from an empty value: the first yields no items,
    // the second keeps its single empty one.
    if (items.size() == 1 && items.front().empty() && !value.empty()) {
        // Only separators: every item is empty and trailing.
        items.clear();
    }
    return items;
}

// Every list is cleared before it is filled, so a second call replaces the earlier result instead
// of adding to it. A bad setting throws part-way, with the lists before it already renewed, so a
// client whose init() failed is not ready for use.
void KubeClient::init() {
    kindsToSkipUpdateIfPossible_.clear();
    size_t start = 0;
    // `A,,B,` gives A and B. After the last comma `start` equals the size, where substr still
    // returns an empty text, and the missing comma then ends the loop.
    while (start <= skipUpdateForKinds_.size()) {
        auto end = skipUpdateForKinds_.find(',', start);
        auto item = skipUpdateForKinds_.substr(start, end == std::string::npos ? std::string::npos
                                                                               : end - start);
        // Blank items are left out; the others are stored as written, with any spaces around them.
        if (!util::text::isBlank(item)) {
            kindsToSkipUpdateIfPossible_.push_back(item);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }

    resourceMapping_.clear();
    // A blank setting leaves the map empty, so toBaseUri() goes on to the learnt templates for
    // every key.
    if (!util::text::isBlank(rawResourceMapping_)) {
        try {
            resourceMapping_ = configuration::Properties::parse(rawResourceMapping_);
        } catch (const InvalidArgumentError& e) {
            // The parser does not know which setting it was reading, so the key is put in front of
            // its message and the original error is passed along as the cause.
            throw InvalidArgumentError(std::string("Invalid kelpforge.kube.resourceMapping: ") +
                                           e.what(),
                                       std::current_exception());
        }
    }

    auto provider = jsonProducer_->jsonProvider();
    // The two vectors run in parallel: entry i of dropTargets_ belongs to drop i. Each branch
    // below must append to both, or sanitizeJson() would test the wrong member or read past the
    // end.
    implicitlyDrops_.clear();
    dropTargets_.clear();
    // The default value gives two items, `/$schema` and `/$kelpforgeIgnoredLintingRules`, and each
    // becomes a one-step removal patch.
    for (const auto& item : dropItems(implicitlyDroppedAttributes_)) {
        try {
            if (item.starts_with("[")) {
                implicitlyDrops_.push_back(provider->createPatch(provider->readArray(item)));
                // A patch document may hold several operations and has no single target, so it
                // gets an empty entry and is tried on every object.
                dropTargets_.emplace_back();
            } else {
                implicitlyDrops_.push_back(
                    provider->createPatch(Json::array({Json{{"op", "remove"}, {"path", item}}})));
                dropTargets_.emplace_back(dropTarget(item));
            }
        } catch (const InvalidArgumentError& e) {
            throw InvalidArgumentError(
                "Invalid item " + quoted(item) +
                    " of kelpforge.kube.implicitlyDroppedAttributes: " + e.what(),
                std::current_exception());
        }
    }
}

const KubeConfig& KubeClient::getLoadedKubeConfig() const {
    return api_->getLoadedKubeConfig();
}

// Only JSON is trimmed before it is read. The extension is compared exactly, so `JSON` or `yml`
// goes to the YAML reader.
Json KubeClient::toJson(const std::string& content, const std::string& extension) {
    if (extension == "json") {
        try {
            return jsonProducer_->jsonProvider()->read(util::text::trim(content));
        } catch (const InvalidArgumentError& e) {
            // The setting also decides the error type: when off, the reader's InvalidArgumentError
            // passes unchanged; when on, it becomes the cause of an InvalidStateError. Code that
            // catches one of them must allow for the other.
            if (!logDescriptorOnParsingError_) {
                throw;
            }
            // Where (the parser's position) and how big, never the text: a descriptor holds
            // resolved secrets.
            throw InvalidStateError("Can't read a descriptor of " + std::to_string(content.size()) +
                                        " bytes: " + e.what(),
                                    std::current_exception());
        }
    }
    // The YAML reader turns the text into JSON values itself: its errors are the reader's own.
    // It reads the text as written: white space around YAML is part of it.
    return yaml2json_->convert<Json>(content);
}

// Applies the drops in their configured order, each to the result of the one before, so a later
// drop sees what an earlier one removed. The argument is not touched; toItems() keeps it as the
// raw form.
Json KubeClient::sanitizeJson(const Json& object) const {
    if (implicitlyDrops_.empty()) {
        return object;
    }
    Json current = object;
    for (std::size_t i = 0; i < implicitlyDrops_.size(); ++i) {
        // A removal whose member is missing is skipped without running the patch. With the default
        // drops and an object that has neither member, both are skipped and the copy comes back
        // equal to the original.
        if (dropTargets_[i] && !current.contains(*dropTargets_[i])) {
            continue;
        }
        try {
            current = implicitlyDrops_[i].apply(current);
        } catch (const InvalidArgumentError&) {
            // A drop that does not fit this object leaves it as it was.
        }
    }
    return current;
}

// Produces one item for an object and one per element for an array, in text order. `array` is set
// only on success paths that found an object or an array; an empty array gives no items with
// `array` true, so callers must test the flag before taking the first item.
std::vector<KubeClient::DescriptorItem>
KubeClient::toItems(const std::optional<std::string>& logPrefix, const std::string& content,
                    const std::string& extension, bool& array) {
    bool verbose = api_->isVerbose();
    std::optional<Json> parsed;
    std::exception_ptr parseError;
    if (verbose) {
        // Parsed first so that a Secret in the text is never logged as written.
        try {
            parsed = toJson(content, extension);
        } catch (...) {
            parseError = std::current_exception();
        }
        std::string shown;
        // Three cases: a parsed text with a Secret is logged in masked form, an unparsed text that
        // mentions `Secret` is replaced whole because there is no structure to mask, and the rest
        // is logged as written.
        if (parsed && SecretMasker::holdsSecret(*parsed)) {
            shown = jsonProducer_->jsonProvider()->write(SecretMasker::maskDescriptors(*parsed));
        } else if (!parsed && content.find("Secret") != std::string::npos) {
            shown = "***";
        } else {
            shown = content;
        }
        log_->info(logPrefix.value_or("null") + " descriptor\n" + shown);
        if (parseError) {
            std::rethrow_exception(parseError);
        }
    } else {
        parsed = toJson(content, extension);
    }
    // Reached only after a successful parse, so `parsed` holds a value here. This second line
    // shows the text as the parser understood it.
    if (api_->isVerbose()) {
        log_->info("Loaded descriptor(s)\n" +
                   jsonProducer_->jsonProvider()->write(SecretMasker::maskDescriptors(*parsed)));
    }
    Json& value = *parsed;
    auto unsupported = [this](const Json& v) {
        return InvalidArgumentError("Unsupported json type for apply: " +
                                    jsonProducer_->jsonProvider()->write(v));
    };
    std::vector<DescriptorItem> items;
    if (value.is_object()) {
        array = false;
        // The prepared form has to be made before the move on the next line empties `value`.
        Json prepared = sanitizeJson(value);
        items.push_back({std::move(value), std::move(prepared)});
        return items;
    }
    if (!value.is_array()) {
        throw unsupported(value);
    }
    array = true;
    // Every element is checked before any callback runs, so bad input starts nothing.
    for (const auto& element : value) {
        if (!element.is_object()) {
            throw unsupported(element);
        }
    }
    items.reserve(value.size());
    for (auto& element : value) {
        // As for a single object, the copy is made first and the element is then moved out, which
        // avoids a second copy of a large array.
        Json prepared = sanitizeJson(element);
        items.push_back({std::move(element), std::move(prepared)});
    }
    return items;
}

// Builds a new object and leaves the descriptor as it is. Labels go only into an existing
// `metadata` member: a descriptor without one comes back with its members sorted and no labels
// added.
Json KubeClient::injectMetadata(const Json& descriptor,
                                const std::map<std::string, std::string>& labels) const {
    if (!descriptor.is_object()) {
        throw InvalidArgumentError("Custom metadata goes into a JSON object, got " +
                                   std::string(descriptor.type_name()));
    }
    const std::string& point = customMetadataInjectionPoint_;
    Json labelObject = Json::object();
    // The map iterates in byte order, so its entries are sorted again to follow the same order as
    // the members.
    std::vector<std::pair<std::string, std::string>> sortedLabels(labels.begin(), labels.end());
    std::sort(sortedLabels.begin(), sortedLabels.end(), [](const auto& a, const auto& b) {
        return ResourceNames::utf16Less(a.first, b.first);
    });
    for (const auto& [name, value] : sortedLabels) {
        labelObject[name] = value;
    }
    Json result = Json::object();
    for (const auto& [name, value] : sortedMembers(descriptor)) {
        if (name != "metadata") {
            result[name] = *value;
            continue;
        }
        if (!value->is_object()) {
            throw InvalidArgumentError("The metadata of the descriptor is not an object but " +
                                       std::string(value->type_name()));
        }
        Json metadata = Json::object();
        bool merged = false;
        for (const auto& [member, content] : sortedMembers(*value)) {
            if (member != point) {
                metadata[member] = *content;
                continue;
            }
            if (!content->is_object()) {
                throw InvalidArgumentError("The metadata member " + quoted(point) +
                                           " of the descriptor is not an object but " +
                                           std::string(content->type_name()));
            }
            Json target = Json::object();
            for (const auto& [existing, old] : sortedMembers(*content)) {
                // Existing entries that a new label replaces are left out here and written by the
                // next loop. Existing a=1, b=2 with labels b=3, c=4 gives a=1, b=3, c=4.
                if (!labelObject.contains(existing)) {
                    target[existing] = *old;
                }
            }
            for (const auto& [name2, label] : labelObject.items()) {
                target[name2] = label;
            }
            metadata[member] = std::move(target);
            merged = true;
        }
        // The metadata lacks the injection point, so the member is added whole after the sorted
        // ones, as an empty object when there are no labels.
        if (!merged) {
            metadata[point] = labelObject;
        }
        result["metadata"] = std::move(metadata);
    }
    return result;
}

namespace {

// The cluster-scoped kinds, for when discovery has not taught their address (dry run, or a
// group the server does not list): without them the fallback would put a namespace segment in
// the path, and "kind + s" misspells the plural of StorageClass and the like. `version` is used
// only when the descriptor's apiVersion does not name the kind's group.
struct ClusterScopedKind {
    // The lower-cased kind plus `s`, the form in which resource keys arrive, and not the server's
    // plural. StorageClass gives `storageclasss` with three s; a corrected spelling would make the
    // lookup miss.
    std::string_view key;
    std::string_view group; // empty: the core group
    std::string_view version;
    // The last path segment the server expects, returned by collectionName() in place of the
    // spelling rules.
    std::string_view plural;
};

// The size must equal the number of rows. A larger one would compile and leave rows with an empty
// key at the end, which an empty resource key would then match.
constexpr std::array<ClusterScopedKind, 23> kClusterScopedKinds{{
    {"namespaces", "", "v1", "namespaces"},
    {"nodes", "", "v1", "nodes"},
    {"persistentvolumes", "", "v1", "persistentvolumes"},
    {"componentstatuss", "", "v1", "componentstatuses"},
    {"mutatingwebhookconfigurations", "admissionregistration.k8s.io", "v1",
     "mutatingwebhookconfigurations"},
    {"validatingwebhookconfigurations", "admissionregistration.k8s.io", "v1",
     "validatingwebhookconfigurations"},
    {"validatingadmissionpolicys", "admissionregistration.k8s.io", "v1",
     "validatingadmissionpolicies"},
    {"validatingadmissionpolicybindings", "admissionregistration.k8s.io", "v1",
     "validatingadmissionpolicybindings"},
    {"customresourcedefinitions", "apiextensions.k8s.io", "v1", "customresourcedefinitions"},
    {"apiservices", "apiregistration.k8s.io", "v1", "apiservices"},
    {"certificatesigningrequests", "certificates.k8s.io", "v1", "certificatesigningrequests"},
    {"flowschemas", "flowcontrol.apiserver.k8s.io", "v1", "flowschemas"},
    {"prioritylevelconfigurations", "flowcontrol.apiserver.k8s.io", "v1",
     "prioritylevelconfigurations"},
    {"ingressclasss", "networking.k8s.io", "v1", "ingressclasses"},
    {"runtimeclasss", "node.k8s.io", "v1", "runtimeclasses"},
    {"clusterroles", "rbac.authorization.k8s.io", "v1", "clusterroles"},
    {"clusterrolebindings", "rbac.authorization.k8s.io", "v1", "clusterrolebindings"},
    {"priorityclasss", "scheduling.k8s.io", "v1", "priorityclasses"},
    {"csidrivers", "storage.k8s.io", "v1", "csidrivers"},
    {"csinodes", "storage.k8s.io", "v1", "csinodes"},
    {"storageclasss", "storage.k8s.io", "v1", "storageclasses"},
    {"volumeattachments", "storage.k8s.io", "v1", "volumeattachments"},
    {"volumeattributesclasss", "storage.k8s.io", "v1", "volumeattributesclasses"},
}};

// The pointer leads into the constant table and stays valid for the whole run. Null means that the
// table does not list the key, which callers treat as a namespaced kind.
const ClusterScopedKind* clusterScoped(std::string_view resourceKey) {
    auto found =
        std::find_if(kClusterScopedKinds.begin(), kClusterScopedKinds.end(),
                     [&](const ClusterScopedKind& kind) { return kind.key == resourceKey; });
    return found == kClusterScopedKinds.end() ? nullptr : &*found;
}

} // namespace

bool KubeClient::isSkipNameSpace(const std::string& resourceKey) {
    return clusterScoped(resourceKey) != nullptr;
}

// Takes the added `s` off the key and forms the plural anew: `pods` becomes `pod` and again
// `pods`, while `networkpolicys` becomes `networkpolicy` and then `networkpolicies`.
std::string KubeClient::collectionName(const std::string& resourceKey) {
    if (const ClusterScopedKind* kind = clusterScoped(resourceKey)) {
        return std::string(kind->plural);
    }
    // The key is the lower-cased kind and "s"; the server's plural follows English rules.
    std::string singular =
        resourceKey.ends_with('s') ? resourceKey.substr(0, resourceKey.size() - 1) : resourceKey;
    // Endpoints is already a plural as a kind: its key `endpointss` loses one s and is returned as
    // `endpoints`, where the rules below would add `es`. An empty key, or the key `s`, gives an
    // empty name.
    if (singular.empty() || singular.ends_with("endpoints")) {
        return resourceKey.empty() ? resourceKey : singular;
    }
    auto vowel = [](char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; };
    // Only a y after a consonant changes: `gateway` has a vowel before it and becomes `gateways`.
    // The size test keeps the index from going below zero.
    if (singular.size() > 1 && singular.back() == 'y' && !vowel(singular[singular.size() - 2])) {
        return singular.substr(0, singular.size() - 1) + "ies";
    }
    // `ingresss` has become `ingress` by now and gives `ingresses`.
    if (singular.ends_with('s') || singular.ends_with('x') || singular.ends_with('z') ||
        singular.ends_with("ch") || singular.ends_with("sh")) {
        return singular + "es";
    }
    return singular + "s";
}

// The checks run from the most specific to the most general, and the first match decides.
// Everything it needs comes from the key and the descriptor, so it also works when discovery has
// learnt nothing.
std::string KubeClient::findApiPrefix(const std::string& resourceKey, const Json& descriptor) {
    static const std::map<std::string, std::string> prefixes{
        {"deployments", "/apis/apps/v1"},         {"statefulsets", "/apis/apps/v1"},
        {"daemonsets", "/apis/apps/v1"},          {"replicasets", "/apis/apps/v1"},
        {"controllerrevisions", "/apis/apps/v1"}, {"cronjobs", "/apis/batch/v1"},
    };
    // These keys ignore the descriptor's apiVersion: a Deployment that says `extensions/v1beta1`
    // still goes to `/apis/apps/v1`.
    if (auto found = prefixes.find(resourceKey); found != prefixes.end()) {
        return found->second;
    }
    auto apiVersion = descriptor.find("apiVersion");
    bool textVersion = apiVersion != descriptor.end() && apiVersion->is_string();
    // The RBAC kinds take group and version from the descriptor and have no default. This comes
    // before the table lookup, so the table's version for the two cluster roles is not used here;
    // their scope and plural are.
    if (resourceKey == "roles" || resourceKey == "rolebindings" || resourceKey == "clusterroles" ||
        resourceKey == "clusterrolebindings") {
        if (!textVersion) {
            throw InvalidArgumentError(
                "A " + resourceKey + " descriptor needs a text apiVersion, got " +
                (apiVersion == descriptor.end() ? std::string("none") : apiVersion->dump()));
        }
        return "/apis/" + apiVersion->get<std::string>();
    }
    const ClusterScopedKind* kind = clusterScoped(resourceKey);
    // A Job with `batch/v1` goes to `/apis/batch/v1`; a Pod with `v1`, or a descriptor without a
    // text apiVersion, goes to `/api/v1`.
    if (!kind) {
        // A kind of a named group lives under that group, never under the core one.
        if (textVersion && apiVersion->get<std::string>().find('/') != std::string::npos) {
            return "/apis/" + apiVersion->get<std::string>();
        }
        return "/api/v1";
    }
    if (kind->group.empty()) {
        return "/api/v1";
    }
    std::string group(kind->group);
    // The slash in the comparison keeps a longer group name with the same beginning from matching.
    // A StorageClass with `storage.k8s.io/v1beta1` keeps that version, while one with a bare `v1`
    // gets the table's `storage.k8s.io/v1`.
    if (textVersion && apiVersion->get<std::string>().starts_with(group + "/")) {
        return "/apis/" + apiVersion->get<std::string>();
    }
    return "/apis/" + group + "/" + std::string(kind->version);
}

// Does not wait for discovery or check its arguments; resolveAddress() does both first. A key that
// discovery has not taught yet falls through to the built-in table.
std::string KubeClient::toBaseUri(const Json& descriptor, const std::string& resourceKey,
                                  const std::string& nameSpace) const {
    const std::string& base = api_->getBaseApi();
    if (auto mapped = resourceMapping_.find(resourceKey); mapped != resourceMapping_.end()) {
        // Neither form of mapping gets a namespace inserted, which is why resolveAddress() does
        // not ask for one when the key is mapped.
        return mapped->second.starts_with("http") ? mapped->second : base + mapped->second;
    }
    if (auto learnt = apiPreloader_->getBaseUrls().find(resourceKey)) {
        std::string url = base;
        const std::string placeholder = "${namespace}";
        size_t start = 0;
        // Copies the template piece by piece. With the namespace `demo`,
        // `/api/v1/namespaces/${namespace}/pods` adds the text up to position 19, then `demo`, and
        // goes on at 31 with `/pods`. The search runs over the template and not over the result,
        // so inserted text is not scanned again.
        for (auto at = learnt->find(placeholder); at != std::string::npos;
             at = learnt->find(placeholder, start)) {
            url.append(*learnt, start, at - start).append(nameSpace);
            start = at + placeholder.size();
        }
        return url.append(*learnt, start, std::string::npos);
    }
    std::string url = base + findApiPrefix(resourceKey, descriptor);
    if (!isSkipNameSpace(resourceKey)) {
        url += "/namespaces/" + nameSpace;
    }
    return url + "/" + collectionName(resourceKey);
}

// Returns the error for the caller to throw. A descriptor named web whose kind is 5 gives "The
// descriptor 'web' has no text kind (its kind is number)".
util::InvalidArgumentError KubeClient::noTextKind(const Json& descriptor) {
    std::string what = "The descriptor";
    auto metadata = descriptor.find("metadata");
    if (metadata != descriptor.end() && metadata->is_object()) {
        auto name = metadata->find("name");
        if (name != metadata->end() && name->is_string()) {
            what += " '" + name->get<std::string>() + "'";
        }
    }
    auto kind = descriptor.find("kind");
    if (kind == descriptor.end()) {
        return InvalidArgumentError(what + " has no kind");
    }
    return InvalidArgumentError(what + " has no text kind (its kind is " +
                                std::string(kind->is_null() ? "null" : kind->type_name()) + ")");
}

// Refusals that need only the descriptor are thrown by the call itself, before discovery is asked
// for; the check for an empty namespace has to wait for the continuation. Callers must expect both
// ways of failing.
lang::Future<KubeClient::Address> KubeClient::resolveAddress(const Json& descriptor) {
    if (!descriptor.is_object()) {
        throw InvalidArgumentError("A descriptor is a JSON object, got " +
                                   std::string(descriptor.type_name()));
    }
    auto kind = descriptor.find("kind");
    if (kind == descriptor.end() || !kind->is_string()) {
        throw noTextKind(descriptor);
    }
    Address address;
    address.resourceKey = ResourceNames::resourceKey(kind->get<std::string>());
    // Stands for the object in the error about a name that is no text, when there is no usable
    // name to show.
    std::string unnamed = "null (" + address.resourceKey + ")";
    auto name = metadataText(descriptor, "name", unnamed);
    std::string object = (name ? *name : "null") + " (" + address.resourceKey + ")";
    refuseUnsafe("kind", kind->get<std::string>(), object);
    if (!name) {
        throw InvalidArgumentError("Can't address " + object + ": it has no metadata.name");
    }
    refuseUnsafe("metadata.name", *name, object);
    address.name = *name;
    auto nameSpace = metadataText(descriptor, "namespace", object);
    // The client's own namespace fills in only when the member is absent. An empty text in the
    // descriptor stays empty and is refused later if the URL needs a namespace.
    address.nameSpace = nameSpace ? *nameSpace : api_->getNamespace();
    if (!address.nameSpace.empty()) {
        refuseUnsafe(nameSpace ? "metadata.namespace" : "namespace", address.nameSpace, object);
    }
    auto ready = apiPreloader_->ensureResourceSpec(descriptor, address.resourceKey);
    // The continuation may run after the caller's descriptor is gone, so it holds copies;
    // `mutable` lets it complete its copy of the address. The client itself is captured as a bare
    // pointer and must outlive the future.
    return ready.then([this, descriptor, address, object](const lang::Unit&) mutable {
        bool mapped = resourceMapping_.count(address.resourceKey) != 0;
        auto learnt =
            mapped ? std::nullopt : apiPreloader_->getBaseUrls().find(address.resourceKey);
        // Follows the same order of sources as toBaseUri(), and the two must stay in step. A
        // learnt template needs a namespace only if it holds the placeholder; without a template
        // the cluster-scoped table decides, so a Node passes with an empty namespace.
        bool needsNamespace = !mapped && (learnt ? learnt->find("${namespace}") != std::string::npos
                                                 : !isSkipNameSpace(address.resourceKey));
        if (needsNamespace && address.nameSpace.empty()) {
            throw InvalidArgumentError("Can't address " + object + ": its namespace is empty");
        }
        address.collectionUrl = toBaseUri(descriptor, address.resourceKey, address.nameSpace);
        address.objectUrl = address.collectionUrl + "/" + address.name;
        return address;
    });
}

} // namespace kelpforge::core::kube
