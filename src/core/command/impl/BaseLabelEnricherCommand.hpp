#pragma once

#include "core/command/Executable.hpp"
#include "core/descriptor/Manifest.hpp"
#include "core/service/Lazy.hpp"
#include "logging/TavoroLogger.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelpforge::core::service::alveolus {
class AlveolusHandler;
}
namespace kelpforge::core::service::recipe {
class VersioningService;
}

namespace kelpforge::core::command::impl {

class LabelSanitizerService;

// What the commands that emit objects share: the labels recording when and from which root
// alveolus an object came, and the completion of their common options.
class BaseLabelEnricherCommand : public CompletingExecutable {
public:
    static constexpr const char* kTimestampLabel = "kelpforge.timestamp";
    static constexpr const char* kRootNameLabel = "kelpforge.root.alveolus.name";
    static constexpr const char* kRootVersionLabel = "kelpforge.root.alveolus.version";

    // A new map: the timestamp (milliseconds since the epoch) when asked, the sanitized root
    // name and version when asked; empty when neither is.
    std::map<std::string, std::string> createLabels(const descriptor::Manifest::Alveolus& alveolus,
                                                    bool injectTimestamp,
                                                    bool injectKelpForgeMetadata) const;
    // The alveolus's version, or "unknown" when neither its version nor its name gives one.
    std::string findVersion(const descriptor::Manifest::Alveolus& alveolus) const;

    // "false"/"true" for the two injection flags, the known alveoli for "alveolus".
    std::vector<std::string> complete(const std::map<std::string, std::string>& options,
                                      const std::string& optionName) override;

protected:
    explicit BaseLabelEnricherCommand(service::Registry& registry);

    service::Lazy<LabelSanitizerService> labelSanitizerService_;
    service::Lazy<service::recipe::VersioningService> versioningService_;
    service::Lazy<service::alveolus::AlveolusHandler> visitor_;

private:
    std::shared_ptr<logging::TavoroLogger> baseLog_;
};

} // namespace kelpforge::core::command::impl
