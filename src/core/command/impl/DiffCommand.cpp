/*
 * Compares the objects of the selected descriptors with their live state in the cluster and
 * reports the differences. Control runs from execute() through doExecute(), which collects
 * descriptors and turns them into Items, to fetchAll(), which reads the live objects with a
 * bounded number of requests in flight, and ends in finish(), which writes the report and then
 * applies the maxDifferences limit. Text and JSON reports both get their patches from doDiff(),
 * which uses the comparison_ that init() builds, so init() has to run before finish(). A Memo
 * living for one finish() call shares the patches between the report and the count.
 */
#include "core/command/impl/DiffCommand.hpp"

#include "core/http/Url.hpp"
#include "core/io/OutputFiles.hpp"
#include "core/json/JsonProducer.hpp"
#include "core/kube/HttpKubeClient.hpp"
#include "core/kube/KubeClient.hpp"
#include "core/kube/SecretMasker.hpp"
#include "core/lang/CompletionFutures.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Hashing.hpp"
#include "core/util/Text.hpp"
#include "logging/TavoroLoggers.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <numeric>

namespace kelpforge::core::command::impl {

using json::Json;
using lang::CompletionFutures;
using lang::Future;
using lang::Unit;

namespace {

// A named constant and not a temporary, so that loadItemsForDescriptor() can bind a reference to
// either real metadata or this fallback without copying.
const Json kEmptyObject = Json::object();

// Gives an empty string for a non-object, an absent member and a member of another type alike.
// Where an empty text must be told from an absent one, call hasStringMember() first.
std::string stringMember(const Json& object, const char* name) {
    if (!object.is_object()) {
        return {};
    }
    auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// True for an empty string too: a descriptor with an empty metadata.namespace keeps that empty
// value and does not fall back to the configured namespace.
bool hasStringMember(const Json& object, const char* name) {
    if (!object.is_object()) {
        return false;
    }
    auto found = object.find(name);
    return found != object.end() && found->is_string();
}

// The reference tokens of a pointer text, unescaped.
std::vector<std::string> tokens(const std::string& path) {
    // For example "/metadata/labels/kubernetes.io~1metadata.name" gives "metadata", "labels" and
    // "kubernetes.io/metadata.name". The empty path names the whole document and gives no token,
    // while a trailing slash gives a last token that is empty.
    std::vector<std::string> out;
    if (path.empty()) {
        return out;
    }
    // Skips the leading slash; the text is expected to start with one.
    size_t start = 1;
    while (true) {
        size_t end = path.find('/', start);
        std::string token = path.substr(start, end == std::string::npos ? end : end - start);
        std::string unescaped;
        // Both escapes are undone in a single pass, so "~01" becomes "~1". Two successive
        // replacements, "~0" first, would wrongly turn it into a slash.
        for (size_t i = 0; i < token.size(); ++i) {
            if (token[i] == '~' && i + 1 < token.size()) {
                unescaped += token[i + 1] == '1' ? '/' : '~';
                ++i;
            } else {
                unescaped += token[i];
            }
        }
        out.push_back(unescaped);
        if (end == std::string::npos) {
            return out;
        }
        start = end + 1;
    }
}

} // namespace

// --- values

namespace {

// Shared values compare by what they hold; the same one (the usual case) without reading it.
template <class T>
bool sameValue(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
    return a == b || (a && b && *a == *b);
}

} // namespace

// Has to agree with Item::hash(): a field added to the hash must be compared here too, or equal
// items could land under different hashes. The alveolus is compared but not hashed, so items that
// differ only by it share a hash and are told apart here.
bool operator==(const DiffCommand::Item& a, const DiffCommand::Item& b) {
    return a.kind == b.kind && a.nameSpace == b.nameSpace && a.name == b.name &&
           a.expected == b.expected && sameValue(a.alveolus, b.alveolus) &&
           sameValue(a.source, b.source);
}

size_t DiffCommand::Item::hash() const {
    // The descriptor by its name only: hashing its whole text for every object of it made
    // the lookups quadratic in the descriptor's size.
    size_t h = std::hash<std::string>{}(kind);
    // The multiplication by 31 makes the position of a part count, so swapping namespace and name
    // normally changes the result. An item without source hashes like one whose resource name is
    // empty.
    for (size_t part : {std::hash<std::string>{}(nameSpace), std::hash<std::string>{}(name),
                        std::hash<Json>{}(expected),
                        std::hash<std::string>{}(source ? source->getResource() : "")}) {
        h = h * 31 + part;
    }
    return h;
}

// The map keeps the address of the item and no copy, so the item must outlive the memo and must
// not be moved meanwhile. finish() respects this: its memo is a local, and the results it reads
// stay in place until it returns.
Json DiffCommand::Memo::computeIfAbsent(const Item& item, const std::function<Json()>& compute) {
    {
        std::lock_guard guard(lock_);
        auto found = patches_.find(&item);
        if (found != patches_.end()) {
            return found->second;
        }
    }
    // Computed outside the lock; a concurrent first computation of the same item wins.
    Json patch = compute();
    std::lock_guard guard(lock_);
    // try_emplace leaves an entry stored in the meantime untouched, so concurrent callers get the
    // same patch even when both computed one. If compute throws, this line is not reached and a
    // later call computes again.
    return patches_.try_emplace(&item, std::move(patch)).first->second;
}

// --- command

DiffCommand::DiffCommand(service::Registry& registry)
    : Identified(registry), log_(logging::TavoroLoggers::getLogger(kClassName)),
      jsonProducer_(registry), kube_(registry), api_(registry) {}

const configuration::OptionTable<DiffCommand>& DiffCommand::options() {
    using configuration::option;
    // Built on the first call and then shared: it holds pointers to members, not the values of one
    // command. Defaults are given as text, and a slash inside a pointer token has to be written
    // "~1", as in the kubernetes.io label below.
    static const configuration::OptionTable<DiffCommand> table{
        kClassName,
        {option(&DiffCommand::alveolus_, "alveolus", "kelpforge.diff.alveolus", "auto",
                "Alveolus name to diff. When set to `auto`, it will look up all manifests found "
                "in the classpath. If you set manifest option, alveolus is set to `auto` and "
                "there is a single alveolus in it, this will default to it."),
         option(&DiffCommand::manifest_, "manifest", "kelpforge.diff.manifest", "skip",
                "Manifest to load to start to visit (a file path or inline). Ignored if set to "
                "`skip`."),
         option(&DiffCommand::from_, "from", "kelpforge.diff.from", "auto",
                "Root dependency to download to get the manifest. If set to `auto` it is "
                "assumed to be present in current classpath."),
         option(&DiffCommand::descriptor_, "descriptor", "kelpforge.diff.descriptor",
                std::string(configuration::kUnset),
                "Only diff the descriptors of this name. `<unset>` or blank: all descriptors; a "
                "value starting with `r/`: the descriptors whose name the regular expression "
                "after `r/` matches whole."),
         option(&DiffCommand::concurrency_, "concurrency", "kelpforge.diff.concurrency", "16",
                "How many cluster reads may be in flight at once (values below 1 count as 1)."),
         option(&DiffCommand::ignoredPointers_, "ignoredPointers", "kelpforge.diff.ignoredPointers",
                "/metadata/annotations,/metadata/creationTimestamp,/metadata/"
                "deletionGracePeriodSeconds,/metadata/generation,/metadata/managedFields,/"
                "metadata/ownerReferences,/metadata/resourceVersion,/metadata/selfLink,/metadata/"
                "uid,/status,/metadata/labels/kelpforge.root.alveolus.name,/metadata/labels/"
                "kelpforge.root.alveolus.version,/metadata/labels/kelpforge.timestamp,/metadata/"
                "labels/kubernetes.io~1metadata.name,/spec/finalizers",
                "JSON Pointers (comma separated) removed from both the expected and the actual "
                "object before comparing them, to drop data the Kubernetes server manages."),
         option(&DiffCommand::customIgnoredPointers_, "customIgnoredPointers",
                "kelpforge.diff.customIgnoredPointers", std::string(configuration::kUnset),
                "JSON Pointers (comma separated) added to `ignoredPointers`."),
         option(&DiffCommand::ignorableAttributes_, "ignorableAttributes",
                "kelpforge.diff.ignorableAttributes",
                "/dnsPolicy,/terminationMessagePath,/terminationMessagePolicy,/schedulerName,/"
                "terminationGracePeriodSeconds,/resourceVersion,/uid,/spec/hostPath/type,/spec/"
                "persistentVolumeReclaimPolicy,/spec/claimRef/kind,/spec/claimRef/apiVersion,/"
                "spec/volumeName,/spec/volumeMode,/fieldRef/apiVersion,/metadata/labels,/spec/"
                "replicas,/progressDeadlineSeconds,/revisionHistoryLimit,/strategy,/strategy/"
                "rollingUpdate,/imagePullPolicy,/restartPolicy,/podManagementPolicy,/"
                "updateStrategy,/persistentVolumeClaimRetentionPolicy,/spec/type,/clusterIP,/"
                "clusterIPs,/sessionAffinity,/internalTrafficPolicy,/ipFamilies,/ipFamilyPolicy,/"
                "protocol,/targetPort",
                "Path suffixes (comma separated): a removal or replacement whose path ends with "
                "one of them is not a difference (server-side defaults)."),
         option(&DiffCommand::customIgnorableAttributes_, "customIgnorableAttributes",
                "kelpforge.diff.customIgnorableAttributes", std::string(configuration::kUnset),
                "Path suffixes (comma separated) added to `ignorableAttributes`."),
         option(&DiffCommand::ignoreEmptyRemovals_, "ignoreEmptyRemovals",
                "kelpforge.diff.ignoreEmptyRemovals", "true",
                "If `true`, the removal or replacement of an empty object or array, or of a lone "
                "protection finalizer, is not a difference."),
         option(&DiffCommand::formatted_, "formatted", "kelpforge.diff.formatted", "true",
                "If `true`, the JSON of the report is pretty printed."),
         option(&DiffCommand::showLocalSource_, "showLocalSource", "kelpforge.diff.showLocalSource",
                "false", "If `true`, each diff block shows where its descriptor was read."),
         option(&DiffCommand::ignoreNoDiffEntries_, "ignoreNoDiffEntries",
                "kelpforge.diff.ignoreNoDiffEntries", "true",
                "If `true`, objects without difference are left out of the text report."),
         option(&DiffCommand::maxDifferences_, "maxDifferences", "kelpforge.diff.maxDifferences",
                "-1",
                "Fail when the total number of differences is greater than this value; a value "
                "below 1 disables the check."),
         option(&DiffCommand::diffType_, "diffType", "kelpforge.diff.diffType", "AUTO",
                "Report form: `AUTO` (Use the most adapted diff type.), `JSON_PATCH` (Use "
                "JSON-Patch form.) or `JSON` (Use the JSON output directly, no diff.)."),
         option(&DiffCommand::outputType_, "outputType", "kelpforge.diff.outputType", "LOG",
                "Where the report goes: `LOG` (Log the output.) or `FILE` (Write the output to "
                "a file.)."),
         option(&DiffCommand::dumpLocation_, "dumpLocation", "kelpforge.diff.dumpLocation",
                "target/kelpforge.diff", "Report file when `outputType` is `FILE`.")}};
    return table;
}

// The option members must hold their final values by now, because the list of pointers to strip is
// worked out once here and not again for each comparison.
void DiffCommand::init() {
    DiffComparison::Settings settings;
    settings.pointersToStrip =
        DiffComparison::pointersToStrip(ignoredPointers_, customIgnoredPointers_);
    settings.ignorableAttributes = ignorableAttributes_;
    settings.customIgnorableAttributes = customIgnorableAttributes_;
    settings.ignoreEmptyRemovals = ignoreEmptyRemovals_;
    comparison_ = std::make_shared<const DiffComparison>(std::move(settings));
}

const json::JsonProducer& DiffCommand::jsons() const {
    return *jsonProducer_.get();
}

// finish() is chained after the whole set of reads, so the report and the difference limit work on
// complete results, not on partial ones.
Future<Unit> DiffCommand::execute() {
    // The continuations hold the command: an interrupted run drops it before reads end.
    return doExecute().then(
        [self = shared_from_this()](const SharedResults& results) { self->finish(*results); });
}

Future<DiffCommand::SharedResults> DiffCommand::doExecute() {
    return VisitorCommand::doExecute(from_, manifest_, alveolus_, descriptor_)
        .compose([self = shared_from_this()](const Collected& collected) {
            // One flat list over all alveoli and descriptors, so the concurrency limit applies to
            // the run as a whole and not per descriptor. Equal items may occur in it more than
            // once; Fetch::store() merges them after their reads.
            std::vector<Item> items;
            for (const auto& [alveolus, descriptors] : collected.getDescriptors()) {
                for (const auto& descriptor : descriptors) {
                    auto found = self->loadItemsForDescriptor(collected, alveolus, descriptor);
                    items.insert(items.end(), std::make_move_iterator(found.begin()),
                                 std::make_move_iterator(found.end()));
                }
            }
            return self->fetchAll(std::move(items));
        });
}

// Yields one Item per object in the descriptor's content. A single object that can't be used fails
// the whole call, so no report is written from a partly loaded descriptor.
std::vector<DiffCommand::Item>
DiffCommand::loadItemsForDescriptor(const Collected& collected, const std::string& alveolusName,
                                    const LoadedDescriptor& descriptor) {
    std::vector<Json> objects;
    try {
        bool array = false;
        for (auto& item : kube_->toItems(std::string("Parsing"), descriptor.getContent(),
                                         descriptor.getExtension(), array)) {
            objects.push_back(std::move(item.prepared));
        }
    } catch (const std::exception&) {
        // Adds the descriptor's name, which the parser's own error may lack, and passes the caught
        // exception along as the cause.
        throw util::InvalidStateError("Can't parse descriptor '" + descriptor.getResource() + "'",
                                      std::current_exception());
    }
    const auto& alveoli = collected.getAlveoli();
    auto found = alveoli.find(alveolusName);
    // A name without an entry gets a default Alveolus, so the pointer is never null and the
    // reports can dereference it unchecked. The items of this descriptor share the one copy.
    auto alveolus = std::make_shared<const Manifest::Alveolus>(
        found != alveoli.end() ? found->second : Manifest::Alveolus{});
    // Copied because the items are used in later continuations, when the descriptor passed by
    // reference may be gone.
    auto source = std::make_shared<const LoadedDescriptor>(descriptor);
    std::vector<Item> items;
    items.reserve(objects.size());
    for (auto& object : objects) {
        // The const view makes the lookups below read-only and lets both branches of the
        // conditional be const references. `metadata` then points into `object`, so it may be used
        // only until the object is moved.
        const Json& read = object;
        const Json& metadata = read.contains("metadata") && read["metadata"].is_object()
                                   ? read["metadata"]
                                   : kEmptyObject;
        // The name is part of the item's identity and is sorted on in the reports, so an absent or
        // non-string one is an error. A missing kind is tolerated and becomes "unknown", a missing
        // namespace becomes the configured one.
        if (!hasStringMember(metadata, "name")) {
            throw service::alveolus::MissingValueError("No metadata.name in an object of '" +
                                                       descriptor.getResource() + "'");
        }
        // Braced initializers are evaluated left to right, so kind, namespace and name are read
        // before the object is moved into the fourth field. Moving that field ahead of the others
        // would make them read from an emptied object.
        Item item{hasStringMember(object, "kind") ? stringMember(object, "kind") : "unknown",
                  hasStringMember(metadata, "namespace") ? stringMember(metadata, "namespace")
                                                         : api_->getNamespace(),
                  stringMember(metadata, "name"),
                  std::move(object),
                  alveolus,
                  source};
        items.push_back(std::move(item));
    }
    return items;
}

Future<DiffCommand::SharedResults> DiffCommand::fetchAll(std::vector<Item> items) {
    // State shared by the concurrent reads. Each continuation holds it through a shared_ptr, since
    // fetchAll() returns before the reads have ended.
    struct Fetch {
        std::shared_ptr<kube::KubeClient> kube;
        std::shared_ptr<const json::JsonProvider> jsonProvider;
        std::vector<Item> items; // only read until every read ended
        std::mutex lock;         // guards read and index
        // Item positions with their states, one per distinct item, in the order first stored;
        // the items are moved into the results at the end, never copied.
        std::vector<std::pair<size_t, ActualState>> read;
        // Item hash to positions in read.
        std::unordered_multimap<size_t, size_t> index;

        // Keeps one entry per distinct item, with the state stored last. If items 0 and 2 are
        // equal and the reads end in the order 2, 1, 0, `read` first holds positions 2 and 1; the
        // read of 0 then finds the entry of 2 and replaces only its state, leaving two entries.
        void store(size_t at, ActualState state) {
            const Item& item = items[at];
            // Hashed before taking the lock, because it walks the object's whole JSON and would
            // hold up the other reads. No lock is needed for that, as the items do not change
            // while reads run.
            size_t hash = item.hash();
            std::lock_guard guard(lock);
            auto [begin, end] = index.equal_range(hash);
            for (auto entry = begin; entry != end; ++entry) {
                // An equal hash only makes a candidate; the full comparison decides, so colliding
                // but different items keep separate entries.
                if (items[read[entry->second].first] == item) {
                    read[entry->second].second = std::move(state);
                    return;
                }
            }
            // Must come before the entry is appended: the current size is the position the new
            // entry is about to take.
            index.emplace(hash, read.size());
            read.emplace_back(at, std::move(state));
        }

        // To be called once, after the last read, since it moves the items out. The entries come
        // in the order their reads first ended, which can change between runs; the reports
        // therefore sort them.
        SharedResults results() {
            std::lock_guard guard(lock);
            auto out = std::make_shared<Results>();
            out->reserve(read.size());
            for (auto& [at, state] : read) {
                out->emplace_back(std::move(items[at]), std::move(state));
            }
            // The positions kept here now lead to moved-from items, so they are dropped together
            // with the index.
            read.clear();
            index.clear();
            return out;
        }

        // Any 2xx status means the object exists and 404 that it is missing; the rest, a 403 or a
        // 500 for instance, throws instead of passing for a missing object.
        ActualState toState(const Item& item, const http::HttpResponsePtr& response) const {
            int status = response->statusCode();
            ActualState state;
            // Shown in the report and in messages: never with its user information.
            state.url = http::Url::redacted(response->uri());
            state.httpStatus = status;
            if (status >= 200 && status <= 299) {
                state.status = ActualStatus::EXISTS;
                state.actual = jsonProvider->readObject(response->body().toString());
            } else if (status == 404) {
                state.status = ActualStatus::MISSING;
                // An empty object lets doDiff() and the reports treat a missing object like any
                // other, without a null check.
                state.actual = Json::object();
            } else {
                // A refused or failed read says nothing of the object: no report on it.
                throw util::InvalidStateError(
                    "Can't read " + item.kind + " '" + item.nameSpace + "/" + item.name +
                    "' from " + state.url + ": HTTP " + std::to_string(status) + "\n" +
                    kube::SecretMasker::mask(state.url, response->body().toString()));
            }
            return state;
        }
    };

    auto fetch = std::make_shared<Fetch>();
    fetch->kube = kube_.get();
    fetch->jsonProvider = jsonProducer_->jsonProvider();
    fetch->items = std::move(items);
    // The loop runs over the positions 0 to n-1 and not over the items, so a callback carries just
    // a number and the items stay where store() and results() expect them.
    std::vector<size_t> positions(fetch->items.size());
    std::iota(positions.begin(), positions.end(), size_t{0});
    // Raised to 1 before the cast: a negative value would otherwise become a huge unsigned limit.
    // So 0 and -5 both give 1, and 16 stays 16.
    auto limit = static_cast<size_t>(std::max(concurrency_, 1));
    return CompletionFutures::forEachLimited(
               std::move(positions), limit,
               [fetch](const size_t& at) {
                   return fetch->kube->getResource(fetch->items[at].expected)
                       .then([fetch, at](const http::HttpResponsePtr& response) {
                           fetch->store(at, fetch->toState(fetch->items[at], response));
                       });
               })
        .then([fetch](const Unit&) { return fetch->results(); });
}

// --- comparison and reports

Json DiffCommand::doDiff(const Item& item, const ActualState& state, Memo& memo) const {
    return memo.computeIfAbsent(item, [&] {
        // apply puts an object without namespace into the item's one: the live object shows it
        // (only namespaced kinds carry one), the descriptor need not.
        const Json* liveMetadata = state.actual.is_object() && state.actual.contains("metadata")
                                       ? &state.actual["metadata"]
                                       : nullptr;
        // Holds only if the live object names a namespace and the descriptor does not.
        // Cluster-wide objects, which carry none, and missing objects, whose live state is empty,
        // are compared as they are.
        if (liveMetadata != nullptr && hasStringMember(*liveMetadata, "namespace") &&
            item.expected.is_object() &&
            !(item.expected.contains("metadata") && item.expected["metadata"].is_object() &&
              item.expected["metadata"].contains("namespace"))) {
            // Changed on a copy, because the item is the memo's key and its expected object is
            // also printed in the reports.
            Json expected = item.expected;
            if (!expected.contains("metadata") || !expected["metadata"].is_object()) {
                expected["metadata"] = Json::object();
            }
            // Takes the namespace the item was resolved to, not the one read from the cluster, so
            // a live object in another namespace would still show as a difference.
            expected["metadata"]["namespace"] = item.nameSpace;
            return comparison_->compare(expected, state.actual);
        }
        return comparison_->compare(item.expected, state.actual);
    });
}

// Either side is enough: the patch can carry values of the descriptor as well as of the live
// object.
bool DiffCommand::isSecret(const Item& item, const ActualState& state) {
    return item.kind == "Secret" || stringMember(state.actual, "kind") == "Secret";
}

// A patch value alone does not tell that it belongs to a Secret, so each one is masked inside a
// rebuilt document. The value "abc" at "/data/password" becomes an object with data.password and
// kind "Secret", the masker handles that, and the walk along data and password fetches the masked
// value back.
Json DiffCommand::maskSecretPatch(const Json& patch) {
    Json out = patch;
    for (auto& operation : out) {
        // Operations without a value, such as a removal, show only a path, so there is nothing to
        // mask.
        if (!operation.is_object() || !operation.contains("value")) {
            continue;
        }
        auto path = tokens(stringMember(operation, "path"));
        // The kind set below would overwrite this very value, and a change to "ConfigMap" would be
        // reported as "Secret".
        if (!path.empty() && path.front() == "kind") {
            continue;
        }
        // The value put back where the path says in a Secret, masked there, and taken out.
        Json document = operation["value"];
        // Wraps from the last token to the first, so the first one ends up outermost. Array
        // indexes become plain object keys, which is enough because the walk back uses the same
        // tokens.
        for (size_t at = path.size(); at > 0; --at) {
            document = Json{{path[at - 1], std::move(document)}};
        }
        if (!document.is_object()) {
            continue; // a whole document that is no object holds no Secret values
        }
        document["kind"] = "Secret";
        Json masked = kube::SecretMasker::maskDescriptors(document);
        const Json* value = &masked;
        // Relies on the masker keeping each key on the path: operator[] on a const object does not
        // create a missing one.
        for (const auto& token : path) {
            value = &(*value)[token];
        }
        if (path.empty()) {
            Json whole = *value;
            // The kind was added only for the masker; a value that had none must not gain one in
            // the report.
            if (!operation["value"].contains("kind")) {
                whole.erase("kind");
            }
            operation["value"] = std::move(whole);
        } else {
            operation["value"] = *value;
        }
    }
    return out;
}

std::string DiffCommand::format(const Json& structure) const {
    const auto& provider = *jsonProducer_->jsonProvider();
    return formatted_ ? provider.writePretty(structure) : provider.write(structure);
}

// An empty result means the item is to be left out, which textReport() checks for. In other cases
// the block has its header lines, followed by JSON where there is something to show.
std::string DiffCommand::doLogDiff(const Item& item, const ActualState& state, Memo& memo) const {
    Json patch = doDiff(item, state, memo);
    if (patch.empty() && ignoreNoDiffEntries_) {
        return {};
    }
    bool missing = state.status == ActualStatus::MISSING;
    bool secret = isSecret(item, state);
    std::string block = "diff --" + alveolusName(*item.alveolus) + " a/" +
                        item.source->getResource() + " b/" + state.url + "\n";
    if (showLocalSource_) {
        block += "local: " + item.source->getUri() + "\n";
    }
    block += std::string("type: ") + (missing ? "Missing" : "JSON-Patch") + "\n";
    // Reached with an empty patch only if entries without difference are wanted. AUTO then stops
    // at the header, while JSON_PATCH goes on and prints the empty patch.
    if (diffType_ == DiffType::AUTO && patch.empty()) {
        return block;
    }
    Json content;
    // For a missing object AUTO shows the whole expected object, which reads better than a patch
    // towards an empty one. JSON_PATCH still prints the patch, under the type "Missing".
    if (diffType_ == DiffType::AUTO && missing) {
        content = kube::SecretMasker::maskDescriptors(item.expected);
    } else {
        content = secret ? maskSecretPatch(patch) : patch;
    }
    return block + util::text::trimWhitespace(format(content));
}

std::string DiffCommand::textReport(const Results& results, Memo& memo) const {
    // Pointers are sorted instead of the entries: the memo knows items by their address, so they
    // must stay where they are.
    std::vector<const std::pair<Item, ActualState>*> ordered;
    ordered.reserve(results.size());
    for (const auto& entry : results) {
        ordered.push_back(&entry);
    }
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
        auto keyA = std::make_tuple(alveolusName(*a->first.alveolus), a->first.kind, a->first.name);
        auto keyB = std::make_tuple(alveolusName(*b->first.alveolus), b->first.kind, b->first.name);
        // The first part that differs decides: for equal alveolus names, "Deployment" sorts before
        // "Service" whatever the object names are. Entries equal in all three, for example the
        // same name in two namespaces, keep their order from the results.
        for (auto [x, y] : {std::pair{&std::get<0>(keyA), &std::get<0>(keyB)},
                            std::pair{&std::get<1>(keyA), &std::get<1>(keyB)},
                            std::pair{&std::get<2>(keyA), &std::get<2>(keyB)}}) {
            if (*x != *y) {
                return DiffComparison::utf16Less(*x, *y);
            }
        }
        return false;
    });
    std::vector<std::string> blocks;
    for (const auto* entry : ordered) {
        std::string block = doLogDiff(entry->first, entry->second, memo);
        if (!util::text::isBlank(block)) {
            blocks.push_back(std::move(block));
        }
    }
    // The heading is written even if no block is left, so a run without differences still produces
    // a report.
    return "Diff:\n" + util::text::join(blocks, "\n");
}

// Gives nothing for an item without difference, whatever ignoreNoDiffEntries_ says; that option
// affects the text report only.
std::optional<Json> DiffCommand::doJsonDiff(const Item& item, const ActualState& state,
                                            Memo& memo) const {
    Json patch = doDiff(item, state, memo);
    if (patch.empty()) {
        return std::nullopt;
    }
    bool secret = isSecret(item, state);
    // The two full objects carry their own kind, so the masker can be applied to them directly.
    // The patch does not and needs the `secret` decision made above.
    return Json{{"resource", item.source->getResource()},
                {"uri", item.source->getUri()},
                {"remote", state.url},
                {"expected", kube::SecretMasker::maskDescriptors(item.expected)},
                {"actual", kube::SecretMasker::maskDescriptors(state.actual)},
                {"diff", Json{{"clean", secret ? maskSecretPatch(patch) : patch}}}};
}

std::string DiffCommand::jsonReport(const Results& results, Memo& memo) const {
    // Grouped by alveolus name, and inside a group by kind and name, so runs compare.
    std::map<std::string, std::vector<const std::pair<Item, ActualState>*>> groups;
    for (const auto& entry : results) {
        groups[alveolusName(*entry.first.alveolus)].push_back(&entry);
    }
    Json document = Json::object();
    for (auto& [alveolus, entries] : groups) {
        std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
            if (a->first.kind != b->first.kind) {
                return DiffComparison::utf16Less(a->first.kind, b->first.kind);
            }
            return DiffComparison::utf16Less(a->first.name, b->first.name);
        });
        Json array = Json::array();
        for (const auto* entry : entries) {
            if (auto object = doJsonDiff(entry->first, entry->second, memo)) {
                array.push_back(std::move(*object));
            }
        }
        // Set even when the array is empty, so an alveolus whose objects all match still appears
        // in the document.
        document[alveolus] = std::move(array);
    }
    return format(document);
}

// Takes a function so that the logger can decide when to build the text. The function refers to
// the results and memo of finish(), so it must be called before finish() returns.
void DiffCommand::doWrite(const std::function<std::string()>& report) const {
    if (outputType_ == OutputType::LOG) {
        log_->info([&] { return report(); });
        return;
    }
    io::OutputFiles::write(dumpLocation_, report());
}

void DiffCommand::finish(const Results& results) {
    // Returns before doWrite(), so with FILE output no report file is written or replaced in this
    // case, and the limit is not checked.
    if (results.empty()) {
        log_->warning("No data to diff, check your setup");
        return;
    }
    Memo memo;
    if (diffType_ == DiffType::JSON) {
        doWrite([&] { return jsonReport(results, memo); });
    } else {
        doWrite([&] { return textReport(results, memo); });
    }
    // Comes after the report is written, so the differences can be read even when the run fails
    // here.
    if (maxDifferences_ >= 1) {
        int64_t count = 0;
        for (const auto& [item, state] : results) {
            // Counts patch operations, not objects, and includes items the text report leaves out.
            // Patches of 2, 0 and 3 operations give 5, which passes with maxDifferences 5 and
            // throws with 4. doDiff() takes patches already made for the report from the memo and
            // computes the others.
            count += static_cast<int64_t>(doDiff(item, state, memo).size());
        }
        if (count > maxDifferences_) {
            throw util::InvalidStateError("Too much differences: " + std::to_string(count) +
                                          " (maxDifferences=" + std::to_string(maxDifferences_) +
                                          ")");
        }
    }
}

} // namespace kelpforge::core::command::impl
