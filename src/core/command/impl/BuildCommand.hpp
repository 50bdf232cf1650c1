#pragma once

#include "core/command/Executable.hpp"
#include "core/command/Identified.hpp"
#include "core/configuration/Option.hpp"
#include "core/lang/Future.hpp"
#include "core/service/Lazy.hpp"
#include "core/service/maven/Maven.hpp"
#include "logging/TavoroLogger.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::core::command::impl {

// Packs a recipe project (kelpforge/manifest.json and the descriptors below kelpforge/kubernetes)
// into one bundle archive and, by default, copies it into the local Maven repository.
class BuildCommand : public Identified<BuildCommand, CompletingExecutable> {
public:
    static constexpr const char* kClassName = "io.tavoro.kelpforge.core.command.impl.BuildCommand";

    static constexpr std::string_view kName = "build";
    static constexpr std::string_view kDescription = "Build a project.";

    struct BuildResult {
        std::string group;
        std::string artifact;
        std::string version;
        std::filesystem::path jar;

        bool operator==(const BuildResult&) const = default;
        std::string toString() const;
    };

    explicit BuildCommand(service::Registry& registry);

    static const configuration::OptionTable<BuildCommand>& options();

    lang::Future<lang::Unit> execute() override;
    std::vector<std::string> complete(const std::map<std::string, std::string>& options,
                                      const std::string& optionName) override;

    // Everything runs on the calling thread: the result is complete on return, and a failure is
    // raised by the call itself.
    lang::Future<BuildResult> doBuild(const std::string& dir, const std::string& builddir,
                                      const std::string& group, const std::string& artifact,
                                      const std::string& version, bool deployInLocalRepository);

    service::maven::Maven::GavParser loadGavFromPom(const std::filesystem::path& pom) const;

    // Coordinates become paths in the build folder, the local repository and remote URLs: only
    // [A-Za-z0-9_.-]+ without "..", else InvalidArgumentError naming the field.
    static void checkCoordinate(const std::string& field, const std::string& value);

private:
    service::Lazy<service::maven::Maven> maven_;
    std::shared_ptr<logging::TavoroLogger> logger_;
    std::string dir_ = ".";
    std::string builddir_ = "target";
    bool deployInLocalRepository_ = true;
    std::string group_ = "<unset>";
    std::string artifact_ = "<unset>";
    std::string version_ = "<unset>";
};

} // namespace kelpforge::core::command::impl
