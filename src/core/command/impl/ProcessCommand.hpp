#pragma once

#include "core/command/Identified.hpp"
#include "core/command/impl/BaseLabelEnricherCommand.hpp"
#include "core/configuration/Option.hpp"
#include "core/io/OutputFiles.hpp"
#include "core/json/Record.hpp"
#include "core/lang/Future.hpp"
#include "core/service/Lazy.hpp"
#include "core/service/alveolus/AlveolusHandler.hpp"
#include "core/service/recipe/ArchiveReader.hpp"
#include "logging/TavoroLogger.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::core::json {
class JsonProducer;
class JsonProvider;
} // namespace kelpforge::core::json
namespace kelpforge::core::kube {
class KubeClient;
}

namespace kelpforge::core::command::impl {

// Visits alveoli as `apply` does, labels included, but renders each prepared object instead of
// sending it: into the log, onto standard output (one compact line per object, what Argo CD
// reads) or into files (one per descriptor name, or one joined stream).
class ProcessCommand : public Identified<ProcessCommand, BaseLabelEnricherCommand> {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.command.impl.ProcessCommand";

    static constexpr std::string_view kName = "process";
    static constexpr std::string_view kDescription =
        "Process all descriptors - as in an apply command - from a root descriptor. If `output` "
        "is set, it dumps the descriptors in this directory. Don't forget to set `--kubeconfig "
        "explicit` to ignore kube setup.";

    static constexpr const char* kStdout = "stdout";
    static constexpr const char* kSeparator = "\n---\n";

    using Cache = service::recipe::ArchiveReader::Cache;
    using ManifestAndAlveolus = service::alveolus::AlveolusHandler::ManifestAndAlveolus;
    // Where the rendered objects of one run go, and what the file modes gathered so far.
    class Output {
    public:
        // `output`: "<unset>" the log, "stdout" standard output, anything else a path.
        Output(const std::string& output, bool concat, std::shared_ptr<json::JsonProvider> json,
               std::shared_ptr<logging::TavoroLogger> log);

        // The objects of one descriptor text, in text order.
        void accept(const std::string& descriptorName, const std::vector<json::Json>& objects);
        // Writes the joined file of the concat mode (nothing in the other modes).
        void finish();

        const std::optional<std::filesystem::path>& path() const { return path_; }

    private:
        enum class Mode { Log, Stdout, Files, Concat };

        void writeDescriptorFile(const std::string& descriptorName,
                                 const std::vector<std::string>& rendered);

        Mode mode_;
        std::optional<std::filesystem::path> path_;
        // The folder of the per-descriptor mode, opened with its first file (guarded by lock_).
        std::unique_ptr<io::OutputFolder> folder_;
        std::shared_ptr<json::JsonProvider> json_;
        std::shared_ptr<logging::TavoroLogger> log_;
        std::mutex lock_; // guards joined_ and byName_; held while a descriptor file is written
        std::vector<std::string> joined_;
        // Per-descriptor mode: every document written so far under each name, so a name met
        // again adds to its file instead of replacing it.
        std::map<std::string, std::vector<std::string>> byName_;
    };

    explicit ProcessCommand(service::Registry& registry);

    static const configuration::OptionTable<ProcessCommand>& options();

    lang::Future<lang::Unit> execute() override;

    lang::Future<lang::Unit> doExecute(const std::string& from, const std::string& manifest,
                                       const std::string& alveolus, bool injectTimestamp,
                                       bool injectKelpForgeMetadata,
                                       const std::shared_ptr<Cache>& cache);
    // The visit of one root: every prepared object, labelled, to the output.
    lang::Future<lang::Unit> doExecute(bool injectTimestamp, bool injectKelpForgeMetadata,
                                       const std::shared_ptr<Cache>& cache,
                                       const ManifestAndAlveolus& root,
                                       const std::shared_ptr<Output>& output);

    // The object as pretty JSON, without a final new line.
    static std::string format(const json::JsonProvider& json, const json::Json& object);

    // The file of a descriptor name inside the output folder. InvalidArgumentError naming the
    // descriptor when the name is absolute, climbs out through "..", or names no file.
    static std::filesystem::path resolveInside(const std::filesystem::path& folder,
                                               const std::string& descriptorName);

private:
    service::Lazy<kube::KubeClient> kube_;
    service::Lazy<service::recipe::ArchiveReader> archives_;
    service::Lazy<json::JsonProducer> jsonProducer_;
    std::shared_ptr<logging::TavoroLogger> log_;

    std::string alveolus_ = "auto";
    std::string manifest_ = "skip";
    std::string from_ = "auto";
    std::string excludedDescriptors_ = "none";
    std::string excludedLocations_ = "none";
    bool useChainInsteadOfAll_ = false;
    int64_t descriptorAwaitTimeout_ = 60000;
    bool injectTimestamp_ = true;
    bool injectKelpForgeMetadata_ = true;
    std::string output_ = "<unset>";
    // Kept as text: its default "<unset>" is a plain false, not a word to warn about.
    std::string concat_ = "<unset>";
};

} // namespace kelpforge::core::command::impl
