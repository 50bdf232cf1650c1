#pragma once

#include "core/command/Identified.hpp"
#include "core/command/impl/BaseLabelEnricherCommand.hpp"
#include "core/configuration/Option.hpp"
#include "core/descriptor/Manifest.hpp"
#include "core/event/OnPlaceholder.hpp"
#include "core/event/OnPrepareDescriptor.hpp"
#include "core/lang/Future.hpp"
#include "core/service/Lazy.hpp"
#include "core/service/alveolus/AlveolusHandler.hpp"
#include "logging/TavoroLogger.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelpforge::core::kube {
class KubeClient;
}
namespace kelpforge::core::service::recipe {
class ArchiveReader;
}

namespace kelpforge::core::command::impl {

// Turns what a visit announces into a Helm chart: each descriptor preparation becomes a template
// (placeholders rewritten as `.Values` expressions), each placeholder resolution a `values.yaml`
// entry. Nothing is sent to the cluster.
class HelmCommand : public Identified<HelmCommand, BaseLabelEnricherCommand>,
                    public std::enable_shared_from_this<HelmCommand> {
public:
    static constexpr const char* kClassName = "io.tavoro.kelpforge.core.command.impl.HelmCommand";

    static constexpr std::string_view kName = "helm";
    static constexpr bool kHidden = true;
    // The quote before the marker is part of the text users have always seen.
    static constexpr std::string_view kDescription =
        "Converts an alveolus deployment to a simple helm chart.\"// end of short description\n"
        "Note you will loose some features doing that but in case some rigid rules force to use "
        "helm it enables to still rely on kelpforge setup and share a helm chart to ops.\n"
        "Note that this conversion has some limitation in placeholder syntax for example (ensure "
        "no conflict under a key).";

    using Manifest = descriptor::Manifest;
    using Descriptions = std::map<std::string, std::string>;

    // Records the events of the visit while a helm run is active. Events arrive on the threads
    // that prepare descriptors and read manifests, several at once: everything is under one lock.
    class HelmChartSpy {
    public:
        static constexpr const char* kClassName =
            "io.tavoro.kelpforge.core.command.impl.HelmCommand.HelmChartSpy";

        bool isActive() const { return active_.load(); }
        void setActive(bool active) { active_.store(active); }

        // The keys of the placeholder map of the descriptor being prepared on the calling thread:
        // a preparation's resolutions happen on the thread that announced it, so keys announced
        // by another thread never hide this thread's resolutions.
        std::set<std::string> getIgnoredKeys() const;
        void clearIgnoredKeys();
        // Copies, in arrival order.
        std::vector<event::OnPlaceholder> getEvents() const;
        std::vector<event::OnPrepareDescriptor> getDescriptors() const;

        void onDescriptor(const event::OnPrepareDescriptor& event);
        void onPlaceholder(const event::OnPlaceholder& event);

    private:
        std::atomic<bool> active_{false};
        mutable std::mutex lock_; // guards the three collections
        std::map<std::thread::id, std::set<std::string>> ignoredKeys_;
        std::vector<event::OnPlaceholder> events_;
        std::vector<event::OnPrepareDescriptor> descriptors_;
    };

    // One entry of the values tree.
    struct Placeholder {
        std::vector<std::string> name; // segments left at this level
        event::OnPlaceholder placeholder;
        std::string comment;
        // A template reads it: written even without a value, for Helm fails on a missing map.
        bool read = false;

        friend bool operator==(const Placeholder& a, const Placeholder& b) {
            return a.name == b.name && a.placeholder == b.placeholder && a.comment == b.comment;
        }
    };

    // One template to write, relative to the chart's `templates` folder.
    struct Template {
        std::filesystem::path file;
        std::string content;
    };

    explicit HelmCommand(service::Registry& registry);

    static const configuration::OptionTable<HelmCommand>& options();

    lang::Future<lang::Unit> execute() override;

    // Writes the chart from what the spy recorded.
    void doExport(const std::vector<Manifest::Alveolus>& alveoli) const;

    std::string chart(const std::string& name) const;
    static std::string helmIgnore();
    // Credentials out: resolutions flagged as credentials are dropped, and a value or default
    // holding a resolved credential is dropped (the default then shows, when clean). Sorted, so
    // the chart does not depend on which thread announced first.
    static std::vector<event::OnPlaceholder>
    exportableEvents(const std::vector<event::OnPlaceholder>& events);
    // `read`: the names the templates read, never left commented out.
    static std::string valuesFor(const std::vector<event::OnPlaceholder>& events,
                                 const Descriptions& descriptions,
                                 const std::set<std::string>& read = {});
    // The plain names whose values a descriptor text reads (placeholders made of placeholders
    // left out: their names are computed when Helm renders).
    static std::set<std::string> templateKeys(const std::string& content);
    static std::string valuesAtLevel(const std::string& indent,
                                     const std::vector<Placeholder>& placeholders,
                                     const Descriptions& descriptions);
    // The default, else the resolved value, quoted; nothing when both are absent or blank.
    static std::optional<std::string> findValue(const Placeholder& placeholder);
    static std::string generatePlaceholderDesc(const std::string& indent,
                                               const std::string& comment);
    // The descriptor text with every placeholder as a `.Values` expression and literal braces
    // kept literal for Helm.
    static std::string templateContent(const std::string& content);
    // The descriptor text rewritten (templateContent) into the target file.
    static void copyDescriptor(const std::string& content, const std::filesystem::path& target);
    // The template of one recorded preparation; InvalidArgumentError when the names would place
    // it outside the `templates` folder.
    static Template templateFor(const event::OnPrepareDescriptor& descriptor);
    static std::string stripExtension(const std::string& name);
    std::string dropSnapshotIfNeeded(const std::string& version) const;

    // The `.Values` expression of a placeholder key: a dotted path for identifiers, `index`
    // with quoted segments otherwise.
    static std::string valuesExpression(const std::string& key);
    // A placeholder name cut at every ".", empty segments at the end dropped.
    static std::vector<std::string> segments(const std::string& name);
    // A YAML double-quoted scalar; a plain scalar when the text reads back as the same string.
    static std::string yamlQuoted(const std::string& text);
    static std::string yamlScalar(const std::string& text);
    static std::string yamlKey(const std::string& segment);

private:
    lang::Future<lang::Unit>
    doExecute(const std::string& from, const std::string& manifest, const std::string& alveolus,
              const std::shared_ptr<service::alveolus::AlveolusHandler::Cache>& cache);
    lang::Future<lang::Unit>
    doExecute(const std::shared_ptr<service::alveolus::AlveolusHandler::Cache>& cache,
              const service::alveolus::AlveolusHandler::ManifestAndAlveolus& root);

    service::Lazy<kube::KubeClient> kube_;
    service::Lazy<service::recipe::ArchiveReader> archives_;
    service::Lazy<HelmChartSpy> spy_;
    std::shared_ptr<logging::TavoroLogger> log_;

    std::string alveolus_ = "auto";
    std::string manifest_ = "skip";
    std::string from_ = "auto";
    std::string excludedDescriptors_ = "none";
    std::string excludedLocations_ = "none";
    std::string output_ = "none";
    std::string chartName_ = "auto";
    std::string chartDescription_ = "<unset>";
    std::string chartVersion_ = "<unset>";
    std::string chartAppVersion_ = "<unset>";
    bool dropSnapshot_ = true;
    std::string placeholderDescriptions_ = "true";

    friend class HelmCommandTestAccess;
};

} // namespace kelpforge::core::command::impl
