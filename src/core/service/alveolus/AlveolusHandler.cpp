/*
 * Finds the alveoli to work on, loads the descriptor texts they list and turns those texts into
 * their final form by patching and placeholder replacement. A root lookup prefers a manifest given
 * by path or as inline JSON, then a named bundle, then the built-in resources, and checks
 * requirements on what it found. An alveolus taken from a bundle gets that bundle's location
 * stamped on its descriptor entries, and `findDescriptor` relies on this to load a text that isn't
 * built in. `prepare` then works on the loaded descriptor inside a context that holds the given
 * placeholders. The placeholder engine is made on first use and shared by later calls, while
 * archive caches are made per lookup or passed in by the caller.
 */
#include "core/service/alveolus/AlveolusHandler.hpp"

#include "core/configuration/Config.hpp"
#include "core/event/OnPrepareDescriptor.hpp"
#include "core/json/JsonProducer.hpp"
#include "core/json/JsonProvider.hpp"
#include "core/lang/CompletionFutures.hpp"
#include "core/lang/Substitutor.hpp"
#include "core/lang/placeholder/SubstitutorProducer.hpp"
#include "core/service/Registry.hpp"
#include "core/service/alveolus/ConditionEvaluator.hpp"
#include "core/service/recipe/BundleText.hpp"
#include "core/service/recipe/ManifestReader.hpp"
#include "core/service/recipe/RequirementService.hpp"
#include "core/util/BuiltinResources.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Hashing.hpp"
#include "core/util/Text.hpp"
#include "core/yaml/YamlParser.hpp"
#include "core/yaml/YamlProducer.hpp"
#include "logging/TavoroLoggers.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace kelpforge::core::service::alveolus {

namespace fs = std::filesystem;
using descriptor::Manifest;
using util::BuiltinResources;

namespace {

constexpr const char* kAutoScan =
    "Auto scanning the classpath, this can be dangerous if you don't fully control your "
    "classpath, ensure to set a particular alveolus if you doubt about this behavior";
// Looked up with `BuiltinResources::all`, so several contents may share this one name; `manifests`
// reads them one by one.
constexpr const char* kManifestResource = "kelpforge/manifest.json";

// Prints an absent text as "null", so error messages and name lists show an unnamed alveolus
// instead of a gap.
std::string textOf(const std::optional<std::string>& text) {
    return text.value_or("null");
}

template <class T>
std::string listText(const std::vector<T>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        out += (i ? ", " : "") + items[i].toString();
    }
    return out + "]";
}

// Entries come out in key order because the map is sorted: b=2 and a=1 give "{a=1, b=2}".
std::string mapText(const std::map<std::string, std::string>& entries) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : entries) {
        out += (first ? "" : ", ") + key + "=" + value;
        first = false;
    }
    return out + "}";
}

std::string patchesText(const AlveolusHandler::Patches& patches) {
    std::string out = "[";
    for (size_t i = 0; i < patches.size(); ++i) {
        // The explicit std::string is required: both neighbours are character literals, and two
        // pointers can't be added.
        out += (i ? ", " : "") + std::string("Tuple2(first=") + patches[i].first.toString() +
               ", second=" + patches[i].second.toString() + ")";
    }
    return out + "]";
}

// True for absent, empty and whitespace-only text, since all_of holds on an empty range. The
// lambda takes unsigned char because isspace is undefined for negative values, which plain char
// can hold for non-ASCII bytes.
bool blank(const std::optional<std::string>& text) {
    return !text || std::all_of(text->begin(), text->end(),
                                [](unsigned char c) { return std::isspace(c) != 0; });
}

// Pieces of `text` split at every ",", empty pieces at the end dropped.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        // With no comma left the length is npos, which takes the rest of the text. "a,,b," first
        // gives "a", "", "b", ""; the loop below then drops only the last piece, so the empty one
        // in the middle stays.
        items.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    // An empty text yields one empty piece above, which is removed here, so the result is an empty
    // list.
    while (!items.empty() && items.back().empty()) {
        items.pop_back();
    }
    return items;
}

// Reads a whole file or throws. The outer error names the path, and an IoError is attached as its
// cause so that code walking the cause chain can tell a missing file from bad content.
std::string readManifestFile(const fs::path& path) {
    auto bytes = recipe::BundleText::readFile(path, "'" + path.string() + "'");
    if (!bytes) {
        throw util::InvalidArgumentError(
            "Can't read '" + path.string() + "'",
            std::make_exception_ptr(util::IoError("No such readable file: " + path.string())));
    }
    return std::move(*bytes);
}

// The index of the first alveolus named `name` (an absent name matches only an absent one).
std::optional<size_t> indexOf(const std::vector<Manifest::Alveolus>& alveoli,
                              const std::optional<std::string>& name) {
    for (size_t i = 0; i < alveoli.size(); ++i) {
        // Compares two optionals: an absent name equals only another absent one, and an empty
        // string is not the same as absent.
        if (alveoli[i].getName() == name) {
            return i;
        }
    }
    return std::nullopt;
}

// The name an "auto" lookup wants: the only alveolus's, else "auto" itself.
std::optional<std::string> wantedName(const std::vector<Manifest::Alveolus>& alveoli,
                                      const std::string& alveolus) {
    // With one alveolus called "web", "auto" becomes "web". With two or more, "auto" is searched
    // for literally, so the lookup fails unless one of them has that very name.
    if (alveolus == "auto" && alveoli.size() == 1) {
        return alveoli.front().getName();
    }
    return alveolus;
}

// A copy of the manifest whose alveolus at `index` has every descriptor entry without location
// given `location`: the manifest a shared archive holds stays untouched.
Manifest stampLocations(const Manifest& manifest, size_t index, const std::string& location) {
    // The alveoli must be present and `index` in range; both callers check this first. Only the
    // chosen alveolus is stamped, its siblings keep entries without a location.
    Manifest copy = manifest;
    auto alveoli = *copy.getAlveoli();
    auto& alveolus = alveoli[index];
    if (const auto& descriptors = alveolus.getDescriptors()) {
        bool changed = false;
        auto list = *descriptors;
        for (auto& entry : list) {
            // Only an absent location is filled in. An entry with an empty string keeps it, and
            // `findDescriptor` later rejects that as blank unless the text is built in.
            if (!entry.getLocation()) {
                entry.setLocation(location);
                changed = true;
            }
        }
        // Nothing was stamped, so the copied lists are dropped and the plain copy is returned.
        if (!changed) {
            return copy;
        }
        // The edited lists are local copies, so they must be written back through both setters,
        // inner one first; otherwise the stamped locations would be lost.
        alveolus.setDescriptors(Manifest::share(std::move(list)));
        copy.setAlveoli(std::move(alveoli));
    }
    return copy;
}

// Coordinates resolve to a downloaded file; a local bundle is read where it was named.
bool downloaded(const recipe::ArchiveReader::Archive& archive, const std::string& location) {
    // Path equality compares the parts as written and does not look at the disk, so "./x" and "x"
    // count as different.
    return archive.getLocation() != fs::path(location);
}

std::string fileUri(const fs::path& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text = path.generic_string();
    std::string out = "file://";
    if (text.empty() || text.front() != '/') {
        out += "/";
    }
    for (unsigned char c : text) {
        if (std::isalnum(c) || std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                                   std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            // The high four bits give the first digit and the low four the second: a space is
            // 0x20, so "%20". "%" is not in the allowed set and becomes "%25", which keeps the
            // result decodable.
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Lines ended by "\n", "\r" or "\r\n", joined with "\n", no newline after the last.
std::string normaliseLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(std::move(line));
            // A moved-from string has an unspecified value, so it is cleared before the next line
            // is collected.
            line.clear();
            // Skips the "\n" of a "\r\n" pair, which would otherwise count as a second, empty
            // line.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            line += c;
        }
    }
    // Text after the last line end still counts as a line, but a final line end adds none:
    // "a\r\nb\n" becomes "a\nb", while "a\n\n" keeps one line end because its second line is
    // empty.
    if (!line.empty()) {
        lines.push_back(std::move(line));
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        out += (i ? "\n" : "") + lines[i];
    }
    return out;
}

} // namespace

// --- Selector

Selector::Selector(std::string text) : text_(std::move(text)) {
    // Text with a "*" in it is a regular expression, not a file glob: "app-*" means "app" followed
    // by any number of dashes and does not match "app-web", which needs "app-.*". A malformed
    // expression makes this constructor throw std::regex_error.
    constexpr std::string_view kPrefix = "regex:";
    // Only the lone "*" means everything. It has to be caught before the pattern branch, as it is
    // no valid expression by itself.
    if (text_ == "*") {
        mode_ = Mode::All;
    } else if (text_.find('*') != std::string::npos && text_.rfind(kPrefix, 0) != 0) {
        mode_ = Mode::Pattern;
        // The compiled expression is constant and held by a shared pointer, so copies of a
        // selector share it instead of compiling it again.
        pattern_ = std::make_shared<const std::regex>(text_, std::regex::ECMAScript);
    } else if (text_.rfind(kPrefix, 0) == 0) {
        // The prefix is tested before "*" here, so regex:app-.* uses the expression after it.
        mode_ = Mode::Pattern;
        pattern_ = std::make_shared<const std::regex>(text_.substr(kPrefix.size()),
                                                      std::regex::ECMAScript);
    } else {
        mode_ = Mode::Exact;
    }
}

bool Selector::operator()(const std::string& name) const {
    switch (mode_) {
    case Mode::All:
        return true;
    case Mode::Pattern:
        // regex_match must cover the whole name: "regex:app" matches "app" but not "app-web".
        return std::regex_match(name, *pattern_);
    case Mode::Exact:
        break;
    }
    return name == text_;
}

// The text alone is enough, because the mode and the pattern are both derived from it.
int32_t Selector::hashCode() const {
    return util::hashing::of(text_);
}

// --- value types

AlveolusHandler::ManifestAndAlveolus
AlveolusHandler::ManifestAndAlveolus::exclude(const std::string& excludedLocations,
                                              const std::string& excludedDescriptors) const {
    // "none" is the marker for no exclusions, and only this exact text counts. When both arguments
    // carry it, the value is returned as it is.
    if (excludedLocations == "none" && excludedDescriptors == "none") {
        return *this;
    }
    std::vector<Manifest::DescriptorRef> refs;
    // The alveolus's own exclusions come first and are kept; the arguments only add to them.
    if (const auto& own = alveolus_.getExcludedDescriptors()) {
        refs = *own;
    }
    if (excludedDescriptors != "none") {
        for (auto& item : splitList(excludedDescriptors)) {
            // The missing half of a pair becomes "*": descriptors "a,b" add (a, *) and (b, *), and
            // a location "x" adds (*, x). Pieces are not trimmed, so a space after a comma becomes
            // part of the name.
            refs.emplace_back(std::move(item), "*");
        }
    }
    if (excludedLocations != "none") {
        for (auto& item : splitList(excludedLocations)) {
            refs.emplace_back("*", std::move(item));
        }
    }
    // The new list is set on a copy, so this value keeps its own exclusions.
    Manifest::Alveolus copy = alveolus_.copy();
    copy.setExcludedDescriptors(Manifest::share(std::move(refs)));
    return ManifestAndAlveolus(manifest_, std::move(copy), fromDownloadedBundle_);
}

bool operator==(const AlveolusHandler::ManifestAndAlveolus& a,
                const AlveolusHandler::ManifestAndAlveolus& b) {
    return a.manifest_ == b.manifest_ && a.alveolus_ == b.alveolus_ &&
           a.fromDownloadedBundle_ == b.fromDownloadedBundle_;
}

// Leaves out the downloaded flag, which equality does compare. Equal values still hash alike; two
// that differ only in the flag just collide.
int32_t AlveolusHandler::ManifestAndAlveolus::hashCode() const {
    return util::hashing::combine(manifest_, alveolus_);
}

std::string AlveolusHandler::ManifestAndAlveolus::toString() const {
    return "AlveolusHandler.ManifestAndAlveolus(manifest=" + manifest_.toString() +
           ", alveolus=" + alveolus_.toString() + ")";
}

// Manifest, patches, placeholders and excludes are compared by content through their pointers,
// which must not be null. The cache is compared by identity: two contexts with separate but
// equally filled caches are different.
bool operator==(const AlveolusHandler::AlveolusContext& a,
                const AlveolusHandler::AlveolusContext& b) {
    return *a.manifest_ == *b.manifest_ && a.alveolus_ == b.alveolus_ &&
           *a.patches_ == *b.patches_ && *a.placeholders_ == *b.placeholders_ &&
           *a.excludes_ == *b.excludes_ && a.cache_ == b.cache_ &&
           a.fromDownloadedBundle_ == b.fromDownloadedBundle_;
}

int32_t AlveolusHandler::AlveolusContext::hashCode() const {
    // Starts at 1 and multiplies by 31 per patch, so order counts, as it does in the equality of
    // the list. Entry hashes 2 and 3 give (1 * 31 + 2) * 31 + 3 = 1026. The sum is unsigned
    // because signed overflow would be undefined.
    uint32_t patches = 1;
    for (const auto& [selector, patch] : *patches_) {
        patches = patches * 31 + static_cast<uint32_t>(util::hashing::combine(selector, patch));
    }
    // Hashes the cache's address to agree with the identity comparison in equality, so the result
    // must not be stored or compared between runs.
    auto cache = static_cast<int32_t>(std::hash<const void*>{}(cache_.get()));
    return util::hashing::combine(*manifest_, alveolus_, static_cast<int32_t>(patches),
                                  *placeholders_, *excludes_, cache);
}

std::string AlveolusHandler::AlveolusContext::toString() const {
    return "AlveolusHandler.AlveolusContext(manifest=" + manifest_->toString() +
           ", alveolus=" + alveolus_.toString() + ", patches=" + patchesText(*patches_) +
           ", placeholders=" + mapText(*placeholders_) + ", excludes=" + listText(*excludes_) +
           ", cache=" + (cache_ ? cache_->toString() : "null") + ")";
}

bool operator==(const AlveolusHandler::LoadedDescriptor& a,
                const AlveolusHandler::LoadedDescriptor& b) {
    return a.configuration_ == b.configuration_ && a.content_ == b.content_ &&
           a.extension_ == b.extension_ && a.uri_ == b.uri_ && a.resource_ == b.resource_ &&
           a.fromDownloadedBundle_ == b.fromDownloadedBundle_;
}

int32_t AlveolusHandler::LoadedDescriptor::hashCode() const {
    return util::hashing::combine(configuration_, content_, extension_, uri_, resource_);
}

std::string AlveolusHandler::LoadedDescriptor::toString() const {
    return "AlveolusHandler.LoadedDescriptor(configuration=" + configuration_.toString() +
           ", content=" + content_ + ", extension=" + extension_ + ", uri=" + uri_ +
           ", resource=" + resource_ + ")";
}

// --- the service

AlveolusHandler::AlveolusHandler(Registry& registry)
    : log_(logging::TavoroLoggers::getLogger(kClassName)), jsonProducer_(registry),
      manifestReader_(registry), substitutorProducer_(registry), yamlProducer_(registry),
      archives_(registry), conditionEvaluator_(registry), registry_(&registry),
      requirementService_(registry), onPrepareDescriptorEvent_(registry) {}

// Throws when the configuration has no ThreadLocalConfigSource, the type whose `withContext`
// carries the placeholders given to `prepare`.
void AlveolusHandler::init() {
    threadLocalConfigSource_ = registry_->config().find<configuration::ThreadLocalConfigSource>();
    if (!threadLocalConfigSource_) {
        throw util::InvalidArgumentError("No ThreadLocalConfigSource found");
    }
}

// Creates the engine on the first call and hands out the same one afterwards. The handler owns it,
// so the reference must not outlive the handler.
const lang::Substitutor& AlveolusHandler::substitutor() const {
    substitutorOnce_.run([this] { substitutor_ = substitutorProducer_->substitutor(); });
    return *substitutor_;
}

lang::Future<std::vector<AlveolusHandler::ManifestAndAlveolus>>
AlveolusHandler::findRootAlveoli(const std::string& from, const std::string& manifest,
                                 const std::string& alveolus) const {
    // Fetched before the lookup and captured by value, so the continuation does not depend on
    // `this`.
    auto requirements = requirementService_.get();
    return doFindRootAlveoli(from, manifest, alveolus)
        .then([requirements](const std::vector<ManifestAndAlveolus>& roots) {
            // Runs after the lookup and before a caller sees the roots, so an error from the check
            // replaces the whole result. A manifest that contributes several alveoli is checked
            // once for each of them.
            for (const auto& root : roots) {
                requirements->checkRequirements(root.getManifest());
            }
            return roots;
        });
}

// `manifest` wins over `from` unless it is "skip", and `from` counts only when it is neither
// "auto" nor empty. Errors in the manifest branch and in the built-in lookup are thrown from the
// call itself instead of arriving through the future.
lang::Future<std::vector<AlveolusHandler::ManifestAndAlveolus>>
AlveolusHandler::doFindRootAlveoli(const std::string& from, const std::string& manifest,
                                   const std::string& alveolus) const {
    using Roots = std::vector<ManifestAndAlveolus>;
    if (manifest != "skip") {
        Manifest read = readManifest(manifest);
        if (!read.getAlveoli()) {
            throw util::InvalidArgumentError("No alveoli in manifest '" + manifest + "'");
        }
        const auto& alveoli = *read.getAlveoli();
        auto wanted = wantedName(alveoli, alveolus);
        auto index = indexOf(alveoli, wanted);
        if (!index) {
            throw util::InvalidArgumentError("Didn't find alveolus '" + textOf(wanted) + "' in '" +
                                             manifest + "'");
        }
        // Copied out before `read` is moved on the next line, because `alveoli` refers into
        // `read`.
        Manifest::Alveolus found = alveoli[*index];
        return lang::Future<Roots>::completed(Roots{ManifestAndAlveolus(std::move(read), found)});
    }
    bool fromGiven = from != "auto" && !from.empty();
    if (alveolus == "auto") {
        if (fromGiven) {
            // A named bundle is the place to look: its own manifest, with the "auto" rule.
            return findAutoAlveolus(from).then(
                [](const ManifestAndAlveolus& root) { return Roots{root}; });
        }
        // With neither a manifest, a bundle nor a name to go by, the alveoli of the built-in
        // manifests all become roots, so this path can return many of them, or none.
        log_->info(kAutoScan);
        Roots roots;
        for (const auto& builtin : manifests()) {
            if (const auto& alveoli = builtin.getAlveoli()) {
                for (const auto& each : *alveoli) {
                    roots.emplace_back(builtin, each);
                }
            }
        }
        return lang::Future<Roots>::completed(std::move(roots));
    }
    if (!fromGiven) {
        return lang::Future<Roots>::completed(Roots{findAlveolusInClasspath(alveolus)});
    }
    return findAlveolus(from, alveolus, archives_->newCache())
        .then([](const ManifestAndAlveolus& root) { return Roots{root}; });
}

// The "auto" rule applied to one bundle: its only alveolus, or the one literally named "auto" when
// there are several. The continuation captures the cache, which keeps it alive until the archive
// has been dealt with.
lang::Future<AlveolusHandler::ManifestAndAlveolus>
AlveolusHandler::findAutoAlveolus(const std::string& from) const {
    auto cache = archives_->newCache();
    return cache->loadArchive(from).then([from,
                                          cache](const recipe::ArchiveReader::Archive& archive) {
        const auto& manifest = archive.getManifest();
        if (!manifest.getAlveoli()) {
            throw MissingValueError("No alveolus in manifest of " + from);
        }
        const auto& alveoli = *manifest.getAlveoli();
        auto wanted = wantedName(alveoli, "auto");
        auto index = indexOf(alveoli, wanted);
        if (!index) {
            throw util::InvalidArgumentError("Didn't find alveolus '" + textOf(wanted) + "' in '" +
                                             from + "'");
        }
        Manifest stamped = stampLocations(manifest, *index, from);
        // Taken from the stamped copy and before that copy is moved, so the manifest and the
        // alveolus in the result carry the same locations.
        Manifest::Alveolus found = (*stamped.getAlveoli())[*index];
        return ManifestAndAlveolus(std::move(stamped), std::move(found), downloaded(archive, from));
    });
}

// Finds an alveolus by exact name in the bundle `from`; "auto" has no special meaning here. The
// caller supplies the cache, so a series of lookups can go through the same one.
lang::Future<AlveolusHandler::ManifestAndAlveolus>
AlveolusHandler::findAlveolus(const std::string& from, const std::optional<std::string>& alveolus,
                              const std::shared_ptr<Cache>& cache) const {
    return lang::CompletionFutures::handled([&] { return cache->loadArchive(from); })
        .then([from, alveolus, cache](const recipe::ArchiveReader::Archive& archive) {
            const auto& manifest = archive.getManifest();
            if (!manifest.getAlveoli()) {
                throw MissingValueError("No alveolus in manifest of " + from);
            }
            const auto& alveoli = *manifest.getAlveoli();
            auto index = indexOf(alveoli, alveolus);
            if (!index) {
                // The error lists the names that do exist, so a misspelt one is easy to spot;
                // unnamed alveoli appear as "null".
                std::string names;
                for (size_t i = 0; i < alveoli.size(); ++i) {
                    names += (i ? "," : "") + textOf(alveoli[i].getName());
                }
                throw util::InvalidArgumentError("No alveolus '" + textOf(alveolus) +
                                                 "' found, available in '" + from + "': " + names);
            }
            Manifest stamped = stampLocations(manifest, *index, from);
            Manifest::Alveolus found = (*stamped.getAlveoli())[*index];
            return ManifestAndAlveolus(std::move(stamped), std::move(found),
                                       downloaded(archive, from));
        });
}

// Returns the first match in the order of `manifests`, so a later alveolus of the same name is
// hidden. No location is stamped here.
AlveolusHandler::ManifestAndAlveolus
AlveolusHandler::findAlveolusInClasspath(const std::string& alveolus) const {
    for (const auto& builtin : manifests()) {
        if (const auto& alveoli = builtin.getAlveoli()) {
            for (const auto& each : *alveoli) {
                if (each.getName() == alveolus) {
                    return ManifestAndAlveolus(builtin, each);
                }
            }
        }
    }
    throw util::InvalidStateError("No alveolus named '" + alveolus + "' found");
}

// Reads the built-in manifests anew on each call. The resolver puts "kelpforge/" before a relative
// reference, so "docs/a.txt" is looked up as "kelpforge/docs/a.txt", and uses one that starts with
// "/" unchanged.
std::vector<Manifest> AlveolusHandler::manifests() const {
    std::vector<Manifest> out;
    auto reader = manifestReader_.get();
    auto resolver = [](const std::string& path) {
        std::string name = !path.empty() && path.front() == '/' ? path : "kelpforge/" + path;
        auto content = BuiltinResources::find(name);
        if (!content) {
            throw util::InvalidStateError("No built-in resource '" + name + "'");
        }
        return *content;
    };
    for (const auto& content : BuiltinResources::all(kManifestResource)) {
        Manifest read = reader->readManifest(
            std::nullopt, [&content] { return content; }, resolver);
        // The same manifest can be found more than once; equal ones are dropped so that a scan
        // does not list their alveoli twice. The first occurrence keeps its place.
        if (std::find(out.begin(), out.end(), read) == out.end()) {
            out.push_back(std::move(read));
        }
    }
    return out;
}

Manifest AlveolusHandler::readManifest(const std::string& manifest) const {
    auto reader = manifestReader_.get();
    // A first character "{" marks inline JSON; anything else, including JSON after leading white
    // space, is taken as a path. Inline text has no folder, so references to other files are
    // refused.
    if (!manifest.empty() && manifest.front() == '{') {
        return reader->readManifest(
            std::nullopt, [&manifest] { return manifest; },
            [](const std::string& path) -> std::string {
                throw util::InvalidArgumentError(
                    "Relative references foriddden for in memory manifest.json: '" + path + "'");
            });
    }
    // Normalised before the parents are taken: "/b/kelpforge/./manifest.json" would otherwise go
    // up only to "/b/kelpforge" instead of "/b".
    fs::path file = fs::absolute(manifest).lexically_normal();
    // The bundle folder: kelpforge/manifest.json sits two levels below it.
    std::string location = file.parent_path().parent_path().lexically_normal().string();
    return reader->readManifest(
        location, [&file] { return readManifestFile(file); },
        [manifest](const std::string& path) { return resolveManifestReference(manifest, path); });
}

// Tries the reference as given first, which for a relative path means the working directory, then
// beside the manifest: "a.txt" named in "/b/kelpforge/manifest.json" becomes "/b/kelpforge/a.txt".
// A file of that name in the working directory therefore takes precedence.
std::string AlveolusHandler::resolveManifestReference(const std::string& manifestFile,
                                                      const std::string& path) {
    std::error_code ec;
    // The error code form does not throw, so a path that can't be inspected counts as no file and
    // goes to the second attempt.
    if (!path.empty() && fs::is_regular_file(path, ec)) {
        return readManifestFile(path);
    }
    return readManifestFile(fs::absolute(manifestFile).parent_path() / path);
}

// Gives nullopt when neither a manifest nor a bundle is named, instead of scanning the built-in
// resources as the root lookup does.
lang::Future<std::optional<Manifest>>
AlveolusHandler::findManifest(const std::string& from, const std::string& manifest) const {
    using Result = std::optional<Manifest>;
    if (manifest != "skip") {
        return lang::Future<Result>::completed(readManifest(manifest));
    }
    if (from.empty() || from == "auto") {
        return lang::Future<Result>::completed(std::nullopt);
    }
    auto cache = archives_->newCache();
    return lang::CompletionFutures::handled([&] { return cache->loadArchive(from); })
        .then([cache](const recipe::ArchiveReader::Archive& archive) -> Result {
            return archive.getManifest();
        });
}

std::vector<std::string>
AlveolusHandler::findCompletionAlveoli(const std::map<std::string, std::string>& options) const {
    auto option = [&options](const char* key, const char* fallback) {
        auto it = options.find(key);
        return it == options.end() ? std::string(fallback) : it->second;
    };
    auto pending = findManifest(option("from", "auto"), option("manifest", "skip"));
    std::optional<Manifest> manifest;
    try {
        // Waits for the result. A failure held by the future ends as an empty list, because
        // completion has nothing to offer then.
        manifest = pending.get();
    } catch (...) {
        return {};
    }
    std::vector<std::string> names;
    if (manifest && manifest->getAlveoli()) {
        for (const auto& each : *manifest->getAlveoli()) {
            names.push_back(textOf(each.getName()));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// --- descriptors

std::string AlveolusHandler::describe(const LoadedDescriptor& descriptor) {
    return "'" + descriptor.getConfiguration().getName().value_or("") + "' (" +
           descriptor.getUri() + ")";
}

std::exception_ptr AlveolusHandler::namingDescriptor(std::exception_ptr error,
                                                     const LoadedDescriptor& descriptor) {
    return namingDescriptor(std::move(error), describe(descriptor));
}

std::exception_ptr AlveolusHandler::namingDescriptor(std::exception_ptr error,
                                                     const std::string& where) {
    // Unwrapped first, so the handlers below see the underlying error type.
    error = util::errors::unwrap(std::move(error));
    // A message that names the descriptor already ("Can't patch 'x'") stays as it is.
    std::string quotedName = where.substr(0, where.find(" ("));
    auto named = [&](const std::string& message) {
        return message.find(quotedName) != std::string::npos;
    };
    // Rethrowing is how the type of a stored exception is found out. Error types without a handler
    // of their own are returned unchanged, and a new error keeps the original as its cause.
    try {
        std::rethrow_exception(error);
    } catch (const util::InvalidArgumentError& e) {
        if (named(e.what())) {
            return error;
        }
        return std::make_exception_ptr(
            util::InvalidArgumentError("Descriptor " + where + ": " + e.what(), error));
    } catch (const util::InvalidStateError& e) {
        // A text that could not be read (invalid JSON) fails as an invalid state, caused by the
        // reader's invalid-argument error; a remote failure is no fault of the file.
        bool badInput = false;
        // Walks down the causes until an InvalidArgumentError shows up. The empty catch-all is
        // needed so that other types just move the search one level deeper.
        for (auto cause = e.cause(); cause && !badInput; cause = util::errors::cause(cause)) {
            try {
                std::rethrow_exception(util::errors::unwrap(cause));
            } catch (const util::InvalidArgumentError&) {
                badInput = true;
            } catch (...) {
            }
        }
        if (!badInput || named(e.what())) {
            return error;
        }
        return std::make_exception_ptr(
            util::InvalidStateError("Descriptor " + where + ": " + e.what(), error));
    } catch (...) {
        return error;
    }
}

// Completes a descriptor name to a file name: "app" gets ".yaml", while "app.json" has its ending
// already and gets nothing. Types other than "kubernetes" are refused.
std::string AlveolusHandler::findExtension(const std::string& name, const std::string& type) {
    if (type != "kubernetes") {
        throw util::InvalidArgumentError("Unsupported type: '" + type + "'");
    }
    if (name.ends_with(".yaml") || name.ends_with("yml") || name.ends_with(".json")) {
        return "";
    }
    return ".yaml";
}

// Returns the ending in lower case and without the dot, with "yml" folded into "yaml": "x/app.YML"
// gives "yaml". A path with no dot, or with its only dot in front, counts as YAML.
std::string AlveolusHandler::extractExtension(const std::string& path) {
    auto dot = path.rfind('.');
    std::string ext = dot != std::string::npos && dot >= 1 ? path.substr(dot + 1) : "yaml";
    ext = util::text::toLower(ext);
    return ext == "yml" ? "yaml" : ext;
}

lang::Future<AlveolusHandler::LoadedDescriptor>
AlveolusHandler::findDescriptor(const Manifest::Descriptor& descriptor,
                                const std::shared_ptr<Cache>& cache) const {
    if (!descriptor.getName()) {
        throw MissingValueError("A descriptor entry has no name");
    }
    std::string type = descriptor.getType().value_or("kubernetes");
    const std::string& name = *descriptor.getName();
    // Name "app" without a type gives "kelpforge/kubernetes/app.yaml". This one key serves both
    // the built-in resources and the texts inside an archive. A missing name or an unsupported
    // type is thrown before the guarded block below is entered.
    std::string resource = "kelpforge/" + type + "/" + name + findExtension(name, type);
    return lang::CompletionFutures::handled([&]() -> lang::Future<LoadedDescriptor> {
        // Built-in text wins over the entry's location, so no archive is loaded when the resource
        // exists here, even if the entry names one.
        if (auto builtin = BuiltinResources::find(resource)) {
            return lang::Future<LoadedDescriptor>::completed(
                LoadedDescriptor(descriptor, normaliseLines(*builtin), extractExtension(resource),
                                 BuiltinResources::uri(resource), resource));
        }
        if (blank(descriptor.getLocation())) {
            throw util::InvalidArgumentError("No location for descriptor: >" +
                                             descriptor.toString() +
                                             "< so it will not be downloadable.");
        }
        std::string location = *descriptor.getLocation();
        return cache->loadArchive(location).then(
            [descriptor, resource, location](const recipe::ArchiveReader::Archive& archive) {
                const auto& texts = archive.getDescriptors();
                auto it = texts.find(resource);
                if (it == texts.end()) {
                    throw util::InvalidStateError("No descriptor '" + resource + "' found in '" +
                                                  location + "'");
                }
                std::error_code ec;
                std::string uri =
                    fs::is_directory(archive.getLocation(), ec)
                        ? fileUri(fs::absolute(archive.getLocation()) / resource)
                        : fileUri(fs::absolute(archive.getLocation())) + "!" + resource;
                return LoadedDescriptor(descriptor, it->second, extractExtension(resource), uri,
                                        resource, downloaded(archive, location));
            });
    });
}

AlveolusHandler::LoadedDescriptor AlveolusHandler::prepare(const LoadedDescriptor& descriptor,
                                                           const Patches& patches,
                                                           const Placeholders& placeholders) const {
    // A recipe from a downloaded bundle resolves its placeholders under that bundle's rules.
    std::optional<lang::placeholder::PlaceholderOrigin::DownloadedBundle> origin;
    if (descriptor.isFromDownloadedBundle()) {
        origin.emplace(descriptor.getConfiguration().getLocation().value_or(""));
    }
    // `origin` is declared outside this call so that it lives until the method returns and is
    // still there while `doPrepare` resolves placeholders.
    return configuration::ThreadLocalConfigSource::withContext(
        placeholders, [&] { return doPrepare(descriptor, patches); });
}

std::string AlveolusHandler::interpolate(const std::string& text) const {
    return substitutor().replace(text);
}

json::Json AlveolusHandler::loadJsonStructure(const LoadedDescriptor& descriptor,
                                              const std::string& content) const {
    if (descriptor.getExtension() == "json") {
        // White space around a JSON value has no meaning, so it is trimmed before reading.
        return json::JsonProvider().readObject(util::text::trimWhitespace(content));
    }
    // White space around YAML is part of it (an indented first line, kept line ends).
    return yamlProducer_->yaml()->load(content);
}

AlveolusHandler::LoadedDescriptor AlveolusHandler::doPrepare(const LoadedDescriptor& descriptor,
                                                             const Patches& patches) const {
    const json::JsonProvider provider;
    const auto& configuration = descriptor.getConfiguration();
    const bool interpolated = configuration.getInterpolate().value_or(false);
    const std::string name = configuration.getName().value_or("");
    // Lets a selector name the format too: for "app" in YAML both "app" and "app.yaml" are tried,
    // and one match is enough.
    const std::string qualified = name + "." + descriptor.getExtension();
    std::string content = descriptor.getContent();
    // Tells whether the last matching patch already worked on interpolated text. Later matching
    // patches reset it, so it describes the current `content` and not the whole run.
    bool retried = false;

    // Parses, patches and writes the text in one go. The result is JSON even for a YAML
    // descriptor; the next matching patch can still read it with the YAML loader because JSON's
    // bracket syntax is also valid YAML.
    auto patchOnce = [&](const json::JsonPatch& patch, const std::string& text) {
        return provider.write(patch.apply(loadJsonStructure(descriptor, text)));
    };

    for (const auto& [selector, patch] : patches) {
        if (!selector(name) && !selector(qualified)) {
            continue;
        }
        // Interpolation asked for by the patch comes first, so its operations see resolved text.
        // Patches run in list order, each on the output of the one before.
        std::string base = patch.isInterpolate() ? interpolate(content) : content;
        const auto& includeIf = patch.getIncludeIf();
        // A patch without operations, or whose conditions don't hold, changes no structure, but
        // its interpolation still counts: `base` becomes the new content. Conditions that are
        // absent or empty are not evaluated at all.
        if (!patch.getPatch() ||
            (includeIf && includeIf->getConditions() && !includeIf->getConditions()->empty() &&
             !conditionEvaluator_->test(includeIf))) {
            content = std::move(base);
            retried = false;
            continue;
        }
        json::Json operations = *patch.getPatch();
        if (patch.isInterpolate()) {
            // The operations are written out as text, interpolated and parsed again, so
            // placeholders may stand in their paths as well as their values.
            operations = provider.readArray(interpolate(provider.write(operations)));
        }
        json::JsonPatch jsonPatch = provider.createPatch(operations);
        std::optional<json::Json> structure;
        if (descriptor.getExtension() != "json") {
            // A YAML text that cannot be read is not a patching failure: it passes unchanged.
            structure = loadJsonStructure(descriptor, base);
        }
        try {
            // JSON is parsed inside the try, unlike YAML. A JSON text that is unreadable until its
            // placeholders are filled in, say one standing where a number belongs, therefore
            // reaches the retry below.
            content = structure ? provider.write(jsonPatch.apply(*structure))
                                : patchOnce(jsonPatch, base);
            retried = false;
        } catch (const util::InvalidArgumentError& error) {
            if (dynamic_cast<const yaml::SeveralDocumentsError*>(&error)) {
                throw;
            }
            // Without the descriptor's own interpolate flag there is nothing more to try, so the
            // failure is reported under the descriptor's name with the original error as cause.
            if (!interpolated) {
                throw util::InvalidStateError("Can't patch '" + name + "': " + error.what(),
                                              std::current_exception());
            }
            log_->finest([&name] {
                return "Trying to interpolate the descriptor before patching it since it failed "
                       "without: '" +
                       name + "'";
            });
            // Starts again from `base`, not from a half-patched result. It runs inside the
            // handler, so a second failure leaves the method as it is.
            content = patchOnce(jsonPatch, interpolate(base));
            retried = true;
        }
    }
    // Skipped after a retry, whose text was interpolated before patching. When no patch matched,
    // this is the only interpolation a descriptor with the flag gets.
    if (!retried && interpolated) {
        content = interpolate(content);
    }
    // Only the content is replaced. A patched YAML descriptor keeps the extension "yaml" although
    // its text is now JSON.
    return descriptor.withContent(std::move(content));
}

// `prepare` does not fire this event itself, so a caller that wants observers to be told has to
// call this as well.
void AlveolusHandler::firePrepareDescriptor(const std::string& alveolus,
                                            const std::string& descriptor,
                                            const std::string& content,
                                            const Placeholders& placeholders) const {
    onPrepareDescriptorEvent_.fire(
        event::OnPrepareDescriptor{alveolus, descriptor, content, placeholders});
}

} // namespace kelpforge::core::service::alveolus
