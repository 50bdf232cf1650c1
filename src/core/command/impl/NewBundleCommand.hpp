#pragma once

#include "core/command/Executable.hpp"
#include "core/command/Identified.hpp"
#include "core/configuration/Option.hpp"
#include "logging/TavoroLogger.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::core::command::impl {

// `new`: writes the skeleton of a recipe project (manifest, descriptor folder with a sample
// ConfigMap or a placeholder file, an informative pom.xml) into a folder.
class NewBundleCommand : public Identified<NewBundleCommand, CompletingExecutable> {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.command.impl.NewBundleCommand";

    static constexpr std::string_view kName = "new";
    static constexpr std::string_view kDescription = "Creates a new project.";

    // The texts of the skeleton for one set of coordinates.
    struct Skeleton {
        std::string manifest;
        std::string sampleFileName; // the sample ConfigMap's file name
        std::string sampleConfigMap;
        std::string pom;
    };

    NewBundleCommand();

    static const configuration::OptionTable<NewBundleCommand>& options();

    lang::Future<lang::Unit> execute() override;
    std::vector<std::string> complete(const std::map<std::string, std::string>& options,
                                      const std::string& optionName) override;

    static Skeleton skeleton(const std::string& group, const std::string& artifact,
                             const std::string& version, bool withSample);

    // The text of the placeholder file written instead of the sample.
    static constexpr std::string_view kKeepIt =
        "can safely be deleted as soon as you add a file in this folder";

private:
    std::shared_ptr<logging::TavoroLogger> logger_;
    std::string group_{UNSET};
    std::string artifact_{UNSET};
    std::string version_ = "1.0.0";
    std::string dir_{UNSET};
    bool skipSamples_ = false;
    bool skipPom_ = false;
    bool force_ = false;
};

} // namespace kelpforge::core::command::impl
