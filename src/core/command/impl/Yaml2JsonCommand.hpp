#pragma once

#include "core/command/Executable.hpp"
#include "core/command/Identified.hpp"
#include "core/configuration/Option.hpp"
#include "core/service/Lazy.hpp"
#include "logging/TavoroLogger.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::core::yaml {
class Yaml2JsonConverter;
}
namespace kelpforge::core::json {
class JsonProducer;
}

namespace kelpforge::core::command::impl {

// `yaml2json`: converts every ".yaml" file of a tree into a compact ".json" file of a mirrored
// tree. Every file is read and converted before the first one is written, so a bad file writes
// nothing.
class Yaml2JsonCommand : public Identified<Yaml2JsonCommand, CompletingExecutable> {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.command.impl.Yaml2JsonCommand";

    static constexpr std::string_view kName = "yaml2json";
    static constexpr std::string_view kDescription =
        "Convert yaml files of a directory to json. This command is useful to transform "
        "Kubernetes yaml files to json to write Kelpforge descriptors.";

    explicit Yaml2JsonCommand(service::Registry& registry);

    static const configuration::OptionTable<Yaml2JsonCommand>& options();

    lang::Future<lang::Unit> execute() override;
    std::vector<std::string> complete(const std::map<std::string, std::string>& options,
                                      const std::string& optionName) override;

    // The conversion itself; the JSON files written.
    std::vector<std::filesystem::path> convert();

private:
    service::Lazy<yaml::Yaml2JsonConverter> converter_;
    service::Lazy<json::JsonProducer> json_;
    std::shared_ptr<logging::TavoroLogger> logger_;
    std::string input_ = "/dev/null";
    std::string output_ = "/dev/null";
    bool logDescriptorOnParsingError_ = true;
};

} // namespace kelpforge::core::command::impl
