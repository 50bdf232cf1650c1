#pragma once

#include "core/descriptor/Manifest.hpp"
#include "core/lang/Future.hpp"
#include "core/service/Lazy.hpp"
#include "core/service/recipe/ArchiveReader.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Once.hpp"
#include "logging/TavoroLogger.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace kelpforge::core::configuration {
class ThreadLocalConfigSource;
}
namespace kelpforge::core::json {
class JsonProducer;
}
namespace kelpforge::core::lang {
class Substitutor;
}
namespace kelpforge::core::lang::placeholder {
class SubstitutorProducer;
}
namespace kelpforge::core::yaml {
class YamlProducer;
}
namespace kelpforge::core::service::recipe {
class ManifestReader;
class RequirementService;
} // namespace kelpforge::core::service::recipe

namespace kelpforge::core::service::alveolus {

class ConditionEvaluator;

// A required value is missing ("No manifest found in <from>").
class MissingValueError : public util::KelpforgeError {
public:
    explicit MissingValueError(const std::string& message, std::exception_ptr cause = nullptr)
        : KelpforgeError(message, std::move(cause)) {}
    const char* typeName() const noexcept override {
        return "kelpforge::core::service::alveolus::MissingValueError";
    }
};

// Which descriptor names a patch's `descriptorName` selects: "*" all, a text holding "*" or
// starting with "regex:" a regular expression matching the whole name, anything else that name.
// Compares by its text, so contexts holding selectors stay comparable.
class Selector {
public:
    // Throws std::regex_error for an invalid expression.
    explicit Selector(std::string text);
    bool operator()(const std::string& name) const;
    const std::string& text() const { return text_; }
    friend bool operator==(const Selector& a, const Selector& b) { return a.text_ == b.text_; }
    int32_t hashCode() const;
    std::string toString() const { return text_; }

private:
    enum class Mode { All, Pattern, Exact };
    std::string text_;
    Mode mode_;
    std::shared_ptr<const std::regex> pattern_;
};

// Finds the root alveoli a command starts from, reads explicit and built-in manifests, and loads
// and prepares descriptors. Keeps no state between calls but the overlay found at start-up.
class AlveolusHandler {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.service.alveolus.AlveolusHandler";

    using Manifest = descriptor::Manifest;
    using Cache = recipe::ArchiveReader::Cache;
    using Patches = std::vector<std::pair<Selector, Manifest::Patch>>;
    using Placeholders = std::map<std::string, std::string>;

    // A root alveolus and the manifest that declares it.
    class ManifestAndAlveolus {
    public:
        ManifestAndAlveolus(Manifest manifest, Manifest::Alveolus alveolus,
                            bool fromDownloadedBundle = false)
            : manifest_(std::move(manifest)), alveolus_(std::move(alveolus)),
              fromDownloadedBundle_(fromDownloadedBundle) {}

        const Manifest& getManifest() const { return manifest_; }
        const Manifest::Alveolus& getAlveolus() const { return alveolus_; }
        // The manifest came from a bundle resolved through Maven coordinates.
        bool isFromDownloadedBundle() const { return fromDownloadedBundle_; }

        // A copy whose alveolus carries the command-line exclusions (comma-separated, or
        // "none"); the manifest's own alveolus is left as it is.
        ManifestAndAlveolus exclude(const std::string& excludedLocations,
                                    const std::string& excludedDescriptors) const;

        friend bool operator==(const ManifestAndAlveolus& a, const ManifestAndAlveolus& b);
        int32_t hashCode() const;
        std::string toString() const;

    private:
        Manifest manifest_;
        Manifest::Alveolus alveolus_;
        bool fromDownloadedBundle_;
    };

    // The state of one alveolus visit. Its parts are shared, never changed: the walk hands one
    // to every callback without copying the manifest or the inherited maps.
    class AlveolusContext {
    public:
        using Excludes = std::vector<Manifest::DescriptorRef>;

        AlveolusContext(Manifest manifest, Manifest::Alveolus alveolus, Patches patches,
                        Placeholders placeholders, Excludes excludes, std::shared_ptr<Cache> cache,
                        bool fromDownloadedBundle = false)
            : AlveolusContext(std::make_shared<const Manifest>(std::move(manifest)),
                              std::move(alveolus),
                              std::make_shared<const Patches>(std::move(patches)),
                              std::make_shared<const Placeholders>(std::move(placeholders)),
                              std::make_shared<const Excludes>(std::move(excludes)),
                              std::move(cache), fromDownloadedBundle) {}
        AlveolusContext(std::shared_ptr<const Manifest> manifest, Manifest::Alveolus alveolus,
                        std::shared_ptr<const Patches> patches,
                        std::shared_ptr<const Placeholders> placeholders,
                        std::shared_ptr<const Excludes> excludes, std::shared_ptr<Cache> cache,
                        bool fromDownloadedBundle = false)
            : manifest_(std::move(manifest)), alveolus_(std::move(alveolus)),
              patches_(std::move(patches)), placeholders_(std::move(placeholders)),
              excludes_(std::move(excludes)), cache_(std::move(cache)),
              fromDownloadedBundle_(fromDownloadedBundle) {}

        const Manifest& getManifest() const { return *manifest_; }
        const Manifest::Alveolus& getAlveolus() const { return alveolus_; }
        const Patches& getPatches() const { return *patches_; }
        const Placeholders& getPlaceholders() const { return *placeholders_; }
        const Excludes& getExcludes() const { return *excludes_; }
        const std::shared_ptr<Cache>& getCache() const { return cache_; }
        // The visited alveolus, or one of its ancestors, came from a bundle resolved through
        // Maven coordinates.
        bool isFromDownloadedBundle() const { return fromDownloadedBundle_; }

        // Caches compare by identity: one per command run.
        friend bool operator==(const AlveolusContext& a, const AlveolusContext& b);
        int32_t hashCode() const;
        std::string toString() const;

    private:
        std::shared_ptr<const Manifest> manifest_;
        Manifest::Alveolus alveolus_;
        std::shared_ptr<const Patches> patches_;
        std::shared_ptr<const Placeholders> placeholders_;
        std::shared_ptr<const Excludes> excludes_;
        std::shared_ptr<Cache> cache_;
        bool fromDownloadedBundle_;
    };

    // One descriptor, as loaded or as prepared.
    class LoadedDescriptor {
    public:
        LoadedDescriptor(Manifest::Descriptor configuration, std::string content,
                         std::string extension, std::string uri, std::string resource,
                         bool fromDownloadedBundle = false)
            : configuration_(std::move(configuration)), content_(std::move(content)),
              extension_(std::move(extension)), uri_(std::move(uri)),
              resource_(std::move(resource)), fromDownloadedBundle_(fromDownloadedBundle) {}

        const Manifest::Descriptor& getConfiguration() const { return configuration_; }
        const std::string& getContent() const { return content_; }
        const std::string& getExtension() const { return extension_; }
        const std::string& getUri() const { return uri_; }
        const std::string& getResource() const { return resource_; }
        // The text was read from a bundle resolved through Maven coordinates.
        bool isFromDownloadedBundle() const { return fromDownloadedBundle_; }

        LoadedDescriptor withContent(std::string content) const {
            LoadedDescriptor copy = *this;
            copy.content_ = std::move(content);
            return copy;
        }

        friend bool operator==(const LoadedDescriptor& a, const LoadedDescriptor& b);
        int32_t hashCode() const;
        std::string toString() const;

    private:
        Manifest::Descriptor configuration_;
        std::string content_;
        std::string extension_;
        std::string uri_;
        std::string resource_;
        bool fromDownloadedBundle_;
    };

    // What a visiting command hands to the walk. The alveolus callback and the awaiter may be
    // empty. Descriptor callbacks receive prepared descriptors.
    using AlveolusCallback = std::function<lang::Future<lang::Unit>(const AlveolusContext&)>;
    using DescriptorCallback =
        std::function<lang::Future<lang::Unit>(const AlveolusContext&, const LoadedDescriptor&)>;
    using Awaiter = std::function<lang::Future<lang::Unit>(const LoadedDescriptor&)>;

    explicit AlveolusHandler(Registry& registry);

    // Walks the tree of `alveolus`: dependencies first (joined, or chained), then its own
    // descriptors group after group. Never blocks; completes when the whole tree is handled.
    // `prefix` (when present) starts the INFO line logged for each alveolus entered. Errors
    // arrive in the result, after the work already started has completed, joined with every
    // other failure. `rootFromDownloadedBundle` marks a root found through Maven coordinates:
    // its contexts, and those of its whole tree, carry the mark.
    lang::Future<lang::Unit>
    executeOnAlveolus(const std::optional<std::string>& prefix, const Manifest& manifest,
                      const Manifest::Alveolus& alveolus, AlveolusCallback onAlveolus,
                      DescriptorCallback onDescriptor, const std::shared_ptr<Cache>& cache,
                      Awaiter awaiter, bool rootFromDownloadedBundle = false) const;
    // The same walk, handing each identical prepared descriptor (same entry name and content) to
    // the callback once per call; `commandWord` ("deployed", "deleted", ...) names the skip line.
    lang::Future<lang::Unit>
    executeOnceOnAlveolus(const std::optional<std::string>& prefix, const Manifest& manifest,
                          const Manifest::Alveolus& alveolus, AlveolusCallback onAlveolus,
                          DescriptorCallback onDescriptor, const std::shared_ptr<Cache>& cache,
                          Awaiter awaiter, const std::string& commandWord,
                          bool rootFromDownloadedBundle = false) const;

    // Finds the per-thread overlay among the configuration sources.
    void init();

    // The roots that the options `from`, `manifest` and `alveolus` name, requirements checked.
    lang::Future<std::vector<ManifestAndAlveolus>>
    findRootAlveoli(const std::string& from, const std::string& manifest,
                    const std::string& alveolus) const;
    lang::Future<std::optional<Manifest>> findManifest(const std::string& from,
                                                       const std::string& manifest) const;
    // Alveolus names for the shell completion; waits for them.
    std::vector<std::string>
    findCompletionAlveoli(const std::map<std::string, std::string>& options) const;

    lang::Future<ManifestAndAlveolus> findAlveolus(const std::string& from,
                                                   const std::optional<std::string>& alveolus,
                                                   const std::shared_ptr<Cache>& cache) const;
    ManifestAndAlveolus findAlveolusInClasspath(const std::string& alveolus) const;
    std::vector<Manifest> manifests() const;
    Manifest readManifest(const std::string& manifest) const;
    static std::string resolveManifestReference(const std::string& manifestFile,
                                                const std::string& path);

    lang::Future<LoadedDescriptor> findDescriptor(const Manifest::Descriptor& descriptor,
                                                  const std::shared_ptr<Cache>& cache) const;
    static std::string findExtension(const std::string& name, const std::string& type);
    static std::string extractExtension(const std::string& path);
    static Selector toPredicate(const std::string& descriptorName) {
        return Selector(descriptorName);
    }
    // Patches and interpolates under the placeholders installed as this thread's overlay.
    LoadedDescriptor prepare(const LoadedDescriptor& descriptor, const Patches& patches,
                             const Placeholders& placeholders) const;
    LoadedDescriptor doPrepare(const LoadedDescriptor& descriptor, const Patches& patches) const;
    json::Json loadJsonStructure(const LoadedDescriptor& descriptor,
                                 const std::string& content) const;

    // A descriptor's failure named by it ("Descriptor '<name>' (<uri>): " + its message) when
    // it comes from bad input (an invalid-argument error, or one at the root of an invalid-state
    // error): what the user must mend is in that file. Other failures come back as they are.
    static std::exception_ptr namingDescriptor(std::exception_ptr error,
                                               const LoadedDescriptor& descriptor);
    static std::exception_ptr namingDescriptor(std::exception_ptr error, const std::string& where);
    static std::string describe(const LoadedDescriptor& descriptor);

    // Fires OnPrepareDescriptor (the walk's step before prepare()).
    void firePrepareDescriptor(const std::string& alveolus, const std::string& descriptor,
                               const std::string& content, const Placeholders& placeholders) const;

private:
    class Walk; // one executeOnAlveolus call (AlveolusWalk.cpp)

    lang::Future<std::vector<ManifestAndAlveolus>>
    doFindRootAlveoli(const std::string& from, const std::string& manifest,
                      const std::string& alveolus) const;
    lang::Future<ManifestAndAlveolus> findAutoAlveolus(const std::string& from) const;
    std::string interpolate(const std::string& text) const;
    const lang::Substitutor& substitutor() const;

    std::shared_ptr<logging::TavoroLogger> log_;
    Lazy<json::JsonProducer> jsonProducer_;
    Lazy<recipe::ManifestReader> manifestReader_;
    Lazy<lang::placeholder::SubstitutorProducer> substitutorProducer_;
    Lazy<yaml::YamlProducer> yamlProducer_;
    Lazy<recipe::ArchiveReader> archives_;
    Lazy<ConditionEvaluator> conditionEvaluator_;
    Registry* registry_;
    Lazy<recipe::RequirementService> requirementService_;
    Events onPrepareDescriptorEvent_;
    configuration::ThreadLocalConfigSource* threadLocalConfigSource_ = nullptr;
    mutable util::Once substitutorOnce_;
    mutable std::shared_ptr<lang::Substitutor> substitutor_; // written once under substitutorOnce_
};

} // namespace kelpforge::core::service::alveolus
