/*
 * Builds one manifest out of a JSON text and the manifests it refers to. readManifest starts an
 * empty chain of paths and hands over to read, which parses the text, stamps locations and calls
 * resolveReferences. That method calls read again for each referenced path, so a referenced
 * manifest has been through every step, its event included, before its entries are appended to the
 * one that named it. The chain is passed by reference down this recursion; the binder and the
 * substitutor are created once and shared by later calls.
 */
#include "core/service/recipe/ManifestReader.hpp"

#include "core/event/OnManifestRead.hpp"
#include "core/json/JsonProducer.hpp"
#include "core/lang/placeholder/SubstitutorProducer.hpp"
#include "core/service/recipe/BundleText.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"

#include <algorithm>

namespace kelpforge::core::service::recipe {

using descriptor::Manifest;

namespace {

util::InvalidStateError cantRead(const std::optional<std::string>& location,
                                 std::exception_ptr cause) {
    return util::InvalidStateError(
        "Can't read manifest.json: (location=" + location.value_or("null") + ")", cause);
}

// Gives every descriptor entry without a value what `fill` returns for it; lists are rebuilt,
// since alveoli share theirs immutably.
template <class Fill>
void fillDescriptors(Manifest::Alveolus& alveolus, Fill fill) {
    const auto& descriptors = alveolus.getDescriptors();
    if (!descriptors) {
        return;
    }
    auto list = *descriptors;
    bool changed = false;
    for (auto& descriptor : list) {
        // fill stands first because || would otherwise skip it for the entries after the first
        // changed one.
        changed = fill(descriptor) || changed;
    }
    if (changed) {
        alveolus.setDescriptors(Manifest::share(std::move(list)));
    }
}

} // namespace

ManifestReader::ManifestReader(Registry& registry)
    : jsonProducer_(registry), substitutorProducer_(registry), events_(registry) {}

const json::Jsonb& ManifestReader::jsonb() const {
    jsonbOnce_.run([this] { jsonb_ = jsonProducer_->jsonb(); });
    return *jsonb_;
}

const lang::Substitutor& ManifestReader::substitutor() const {
    substitutorOnce_.run([this] { substitutor_ = substitutorProducer_->substitutor(); });
    return *substitutor_;
}

Manifest ManifestReader::readManifest(const std::optional<std::string>& location,
                                      const Source& source, const Resolver& resolver) const {
    // A chain per call keeps parallel calls apart, and paths left on it by a throw are dropped
    // with it.
    std::vector<std::string> chain;
    return read(location, source, resolver, chain);
}

Manifest ManifestReader::read(const std::optional<std::string>& location, const Source& source,
                              const Resolver& resolver, std::vector<std::string>& chain) const {
    // Outside the try, so errors from here are not wrapped by cantRead. Placeholders are replaced
    // before parsing, so one may stand for a number or a whole object, not only for part of a
    // string.
    std::string text = substitutor().replace(BundleText::decode(source()));

    Manifest manifest;
    try {
        auto document = jsonb().fromJson<json::Json>(text);
        if (!document.is_object()) {
            throw util::InvalidArgumentError(std::string("The manifest is a JSON ") +
                                             document.type_name() + ", not an object");
        }
        auto wrapped = document.find("kelpforge");
        // With a wrapper only its value is bound; keys beside it are ignored.
        manifest = jsonb().fromJsonValue<Manifest>(wrapped != document.end() ? *wrapped : document);
    } catch (const std::exception&) {
        throw cantRead(location, std::current_exception());
    }

    if (location && !util::text::isBlank(*location)) {
        if (auto alveoli = manifest.getAlveoli()) {
            for (auto& alveolus : *alveoli) {
                fillDescriptors(alveolus, [&](Manifest::Descriptor& descriptor) {
                    if (descriptor.getLocation()) {
                        // A location written in the manifest wins over the caller's.
                        return false;
                    }
                    descriptor.setLocation(location);
                    return true;
                });
            }
            manifest.setAlveoli(std::move(alveoli));
        }
    }
    // Referenced manifests get their interpolation flags in their own read, so their descriptors
    // take defaults from the manifest that declares them, not from this one.
    resolveReferences(location, manifest, resolver, chain);
    initInterpolateFlags(manifest);
    events_.fire(event::OnManifestRead{manifest});
    return manifest;
}

void ManifestReader::resolveReferences(const std::optional<std::string>& location,
                                       Manifest& manifest, const Resolver& resolver,
                                       std::vector<std::string>& chain) const {
    if (!manifest.getReferences() || manifest.getReferences()->empty()) {
        return;
    }
    // Entries appended below come from manifests already read; they are not visited again.
    const std::vector<Manifest::ManifestReference> references = *manifest.getReferences();
    // Loops over the copy because setReferences below replaces the manifest's own list.
    for (const auto& reference : references) {
        if (!reference.getPath()) {
            throw cantRead(location, std::make_exception_ptr(util::InvalidArgumentError(
                                         "A reference has no path: " + reference.toString())));
        }
        const std::string& path = *reference.getPath();
        // Content is fixed per path text, so a cycle always comes back to a path in the chain.
        auto seen = std::find(chain.begin(), chain.end(), path);
        // With chain [a, b] and path a the message shows "a -> b -> a". The top manifest has no
        // path and is not in the chain, so a reference back to it is noticed only one round later.
        if (seen != chain.end()) {
            std::string cycle;
            for (auto it = seen; it != chain.end(); ++it) {
                cycle += *it + " -> ";
            }
            throw util::InvalidArgumentError("Manifest references form a cycle: " + cycle + path +
                                             " (location=" + location.value_or("null") + ")");
        }
        chain.push_back(path);
        // The location is handed on unchanged: referenced descriptors are stamped with the
        // caller's location, not with the reference's path.
        Manifest referenced = read(
            location, [&resolver, &path] { return resolver(path); }, resolver, chain);
        // Only paths still being read stay in the chain. Two references to the same path are
        // therefore no cycle: it is read twice and its alveoli are appended twice.
        chain.pop_back();

        // Own alveoli come first, then those of each reference in list order: A here, B in x and C
        // in y, which x refers to, give A, B, C.
        if (const auto& added = referenced.getAlveoli()) {
            auto alveoli = manifest.getAlveoli().value_or(std::vector<Manifest::Alveolus>{});
            alveoli.insert(alveoli.end(), added->begin(), added->end());
            manifest.setAlveoli(std::move(alveoli));
        }
        // The added list already holds nested references: [x, z], where x refers to y, becomes [x,
        // z, y].
        if (const auto& added = referenced.getReferences()) {
            auto merged =
                manifest.getReferences().value_or(std::vector<Manifest::ManifestReference>{});
            merged.insert(merged.end(), added->begin(), added->end());
            manifest.setReferences(std::move(merged));
        }
    }
}

void ManifestReader::initInterpolateFlags(Manifest& manifest) {
    auto alveoli = manifest.getAlveoli();
    if (!alveoli) {
        return;
    }
    for (auto& alveolus : *alveoli) {
        // The alveolus's setting beats the manifest's, so false under a manifest-wide true stays
        // false; with neither set the flag is false.
        bool flag = alveolus.getInterpolateDescriptors().value_or(
            manifest.getInterpolateAlveoli().value_or(false));
        fillDescriptors(alveolus, [flag](Manifest::Descriptor& descriptor) {
            if (descriptor.hasInterpolateValue()) {
                return false;
            }
            descriptor.initInterpolate(flag);
            return true;
        });
    }
    manifest.setAlveoli(std::move(alveoli));
}

} // namespace kelpforge::core::service::recipe
