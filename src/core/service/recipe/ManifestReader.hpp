#pragma once

#include "core/descriptor/Manifest.hpp"
#include "core/json/Jsonb.hpp"
#include "core/lang/Substitutor.hpp"
#include "core/service/Lazy.hpp"
#include "core/util/Once.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelpforge::core::json {
class JsonProducer;
}
namespace kelpforge::core::lang::placeholder {
class SubstitutorProducer;
}

namespace kelpforge::core::service::recipe {

// Turns the text of one manifest into a Manifest: placeholders substituted in the raw text, an
// optional top-level "kelpforge" wrapper, descriptor locations stamped, referenced manifests
// merged depth first, interpolation flags settled, then OnManifestRead. Keeps nothing between
// calls, so several threads may read at once.
class ManifestReader {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.service.recipe.ManifestReader";

    // Gives the manifest's bytes; asked once.
    using Source = std::function<std::string()>;
    // Gives the bytes of the manifest a reference's `path` names.
    using Resolver = std::function<std::string(const std::string& path)>;

    // The JSON binder and the placeholder engine are taken from the registry at first use.
    explicit ManifestReader(Registry& registry);

    // Errors of the source, the resolver and the placeholders pass unchanged; text that is not
    // a manifest fails with InvalidStateError "Can't read manifest.json: (location=...)", and
    // references that lead back to a manifest being read with an InvalidArgumentError naming
    // the cycle.
    descriptor::Manifest readManifest(const std::optional<std::string>& location,
                                      const Source& source, const Resolver& resolver) const;

private:
    descriptor::Manifest read(const std::optional<std::string>& location, const Source& source,
                              const Resolver& resolver, std::vector<std::string>& chain) const;
    void resolveReferences(const std::optional<std::string>& location,
                           descriptor::Manifest& manifest, const Resolver& resolver,
                           std::vector<std::string>& chain) const;
    static void initInterpolateFlags(descriptor::Manifest& manifest);

    const json::Jsonb& jsonb() const;
    const lang::Substitutor& substitutor() const;

    Lazy<json::JsonProducer> jsonProducer_;
    Lazy<lang::placeholder::SubstitutorProducer> substitutorProducer_;
    Events events_; // OnManifestRead
    mutable util::Once jsonbOnce_;
    mutable util::Once substitutorOnce_;
    mutable std::shared_ptr<json::Jsonb> jsonb_;             // written once under jsonbOnce_
    mutable std::shared_ptr<lang::Substitutor> substitutor_; // written once under substitutorOnce_
};

} // namespace kelpforge::core::service::recipe
