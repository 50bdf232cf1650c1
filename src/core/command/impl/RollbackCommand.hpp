#pragma once

#include "core/command/Executable.hpp"
#include "core/command/Identified.hpp"
#include "core/configuration/Option.hpp"
#include "core/lang/Future.hpp"
#include "core/lang/Tuple2.hpp"
#include "core/service/Lazy.hpp"
#include "core/service/alveolus/AlveolusHandler.hpp"
#include "core/service/recipe/ArchiveReader.hpp"
#include "core/service/recipe/VersioningService.hpp"
#include "logging/TavoroLogger.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::core::service {
class Scheduler;
}
namespace kelpforge::core::service::maven {
class Maven;
}

namespace kelpforge::core::command::impl {

class ApplyCommand;
class DeleteCommand;

// Replaces each deployed root alveolus by its previous version: the previous alveolus is named
// by the `previous*` options or derived (release repository versions, else candidate versions),
// then the current one is deleted, an optional pause passes, and the previous one is applied
// with its labels. Nothing is deleted before the previous alveolus is known.
class RollbackCommand : public Identified<RollbackCommand, CompletingExecutable> {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.command.impl.RollbackCommand";

    static constexpr std::string_view kName = "rollback";
    static constexpr std::string_view kDescription =
        "Rollback an alveolus deployment.\n"
        "// end of short description\n"
        "\n"
        "The strategy is the following one:\n"
        "\n"
        "* Load current alveolus (recursively) to list all descriptors in \"current\" version\n"
        "* Find previous version if not explicit (by choosing the first previous on in the list "
        "of available version on maven repository)\n"
        "* Run delete command for current version\n"
        "* Run apply command for previous version\n"
        "\n"
        "IMPORTANT: this command only uses releases when it guesses the versions, it does not "
        "handles SNAPSHOTs. If you want to rollback to a snapshot, ensure to configure "
        "`previous*` properties.\n"
        "\n"
        "TIP: this is equivalent to `apply` and `delete` commands successfully. For now it is "
        "recommended to do both manually.";

    using Cache = service::recipe::ArchiveReader::Cache;
    using Manifest = descriptor::Manifest;
    using ManifestAndAlveolus = service::alveolus::AlveolusHandler::ManifestAndAlveolus;
    using SemanticVersion = service::recipe::VersioningService::SemanticVersion;
    // The current root and the alveolus that replaces it.
    using RollbackPair = lang::Tuple2<ManifestAndAlveolus, ManifestAndAlveolus>;

    explicit RollbackCommand(service::Registry& registry);

    static const configuration::OptionTable<RollbackCommand>& options();

    lang::Future<lang::Unit> execute() override;
    std::vector<std::string> complete(const std::map<std::string, std::string>& options,
                                      const std::string& optionName) override;

    lang::Future<ManifestAndAlveolus> findPreviousVersion(const ManifestAndAlveolus& root);
    lang::Future<ManifestAndAlveolus> guessPreviousVersion(const Manifest::Alveolus& alveolus);
    // The highest listed release strictly below the alveolus's version (same major.minor.patch
    // counts as the same version; texts that are not versions, or hold a negative segment, are
    // left out). InvalidArgumentError when none is.
    std::string matchPreviousVersion(const Manifest::Alveolus& alveolus,
                                     const std::vector<std::string>& versions) const;
    // Where the previous version is loaded from, given the pieces of its name.
    std::string findPreviousFrom(const std::vector<std::string>& parts) const;
    // The versions to try, in order; never the current version itself nor a negative segment.
    std::vector<std::string> previousVersionsOf(const SemanticVersion& version) const;
    lang::Future<ManifestAndAlveolus> tryToFindPreviousVersion(const Manifest::Alveolus& alveolus,
                                                               std::vector<std::string> candidates);
    // Delete, pause, apply; strictly in this order.
    lang::Future<lang::Unit> rollback(const std::shared_ptr<Cache>& cache,
                                      const RollbackPair& pair);

    // The choice of matchPreviousVersion for a current version text; none when no listed
    // version suits.
    static std::optional<std::string> previousRelease(const std::string& current,
                                                      const std::vector<std::string>& versions);
    // The candidates for one version, without logging; `hasPatch` as written in the version.
    static std::vector<std::string> candidateVersions(int32_t major, int32_t minor, int32_t patch,
                                                      bool hasPatch);

private:
    // The alveolus of version `version` that the sources hold, or none.
    lang::Future<std::optional<ManifestAndAlveolus>>
    findVersionOf(const Manifest::Alveolus& alveolus, const std::string& version);
    bool sameVersion(const Manifest::Alveolus& alveolus, const std::string& version) const;

    service::Lazy<service::alveolus::AlveolusHandler> visitor_;
    service::Lazy<service::recipe::ArchiveReader> archives_;
    service::Lazy<service::maven::Maven> maven_;
    service::Lazy<service::recipe::VersioningService> versioning_;
    service::Lazy<ApplyCommand> apply_;
    service::Lazy<DeleteCommand> delete_;
    service::Lazy<service::Scheduler> scheduler_;
    std::shared_ptr<logging::TavoroLogger> log_;

    std::string alveolus_ = "auto";
    std::string manifest_ = "skip";
    std::string from_ = "auto";
    std::string previousAlveolus_ = "auto";
    std::string previousManifest_ = "skip";
    std::string previousFrom_ = "auto";
    bool useMavenVersioning_ = true;
    std::string gracePeriodSeconds_ = "<unset>";
    std::string awaitTimeout_ = "120000";
    int64_t pause_ = 0;
};

} // namespace kelpforge::core::command::impl
