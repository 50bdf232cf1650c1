#pragma once

#include "core/command/Executable.hpp"
#include "core/command/Identified.hpp"
#include "core/configuration/Option.hpp"
#include "core/io/OutputFiles.hpp"
#include "core/json/Record.hpp"
#include "logging/TavoroLogger.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::core::service {
class Registry;
}

namespace kelpforge::core::command::impl {

// `add-alveolus`: adds one alveolus to an existing manifest from a template. The built-in `web`
// template writes a ConfigMap, a Deployment and a Service beside the manifest. The manifest is
// edited as a JSON tree, so members this tool does not know, and the form wrapped in a top-level
// "kelpforge" member, come back as they were.
class AddAlveolusCommand : public Identified<AddAlveolusCommand, CompletingExecutable> {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.command.impl.AddAlveolusCommand";

    static constexpr std::string_view kName = "add-alveolus";
    static constexpr std::string_view kDescription =
        "Adds a service to the alveoli available in the defined folder. It is a skaffolding "
        "command.";

    // The three descriptor texts of the web template.
    struct WebFiles {
        std::string configMap;
        std::string deployment;
        std::string service;
    };

    explicit AddAlveolusCommand(service::Registry& registry);

    static const configuration::OptionTable<AddAlveolusCommand>& options();

    lang::Future<lang::Unit> execute() override;
    std::vector<std::string> complete(const std::map<std::string, std::string>& options,
                                      const std::string& optionName) override;

    static WebFiles webFiles(const std::string& resourceName, const std::string& image);

    // Adds the alveolus entry to a parsed manifest (under "alveoli", or "kelpforge.alveoli" for a
    // wrapped one), everything else kept. Throws InvalidArgumentError when the manifest's shape
    // is not a manifest's or an alveolus of that name exists.
    static void addAlveolus(json::Json& manifest, const std::string& alveolus,
                            const std::vector<std::string>& descriptorNames);

    // The names of the manifest's alveoli; throws InvalidArgumentError for another shape.
    static std::vector<std::string> alveolusNames(const json::Json& manifest);

private:
    lang::Future<lang::Unit> executeWeb();
    // `name` inside the recipe folder's "kubernetes" folder, reached without following links.
    void writeDescriptor(const io::OutputFolder& recipe, const std::string& name,
                         const std::string& content) const;

    service::Registry& registry_;
    std::shared_ptr<logging::TavoroLogger> logger_;
    std::string manifest_ = "./kelpforge/manifest.json";
    std::string alveolus_{UNSET};
    std::string image_{UNSET};
    std::string type_ = "web";
    bool overwrite_ = false;
};

} // namespace kelpforge::core::command::impl
