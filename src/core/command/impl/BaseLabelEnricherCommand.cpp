#include "core/command/impl/BaseLabelEnricherCommand.hpp"

#include "core/command/impl/LabelSanitizerService.hpp"
#include "core/service/alveolus/AlveolusHandler.hpp"
#include "core/service/recipe/VersioningService.hpp"
#include "core/util/Errors.hpp"
#include "logging/TavoroLoggers.hpp"

#include <chrono>
#include <exception>

namespace kelpforge::core::command::impl {

BaseLabelEnricherCommand::BaseLabelEnricherCommand(service::Registry& registry)
    : labelSanitizerService_(registry), versioningService_(registry), visitor_(registry),
      baseLog_(logging::TavoroLoggers::getLogger(
          "io.tavoro.kelpforge.core.command.impl.BaseLabelEnricherCommand")) {}

std::map<std::string, std::string>
BaseLabelEnricherCommand::createLabels(const descriptor::Manifest::Alveolus& alveolus,
                                       bool injectTimestamp, bool injectKelpForgeMetadata) const {
    std::map<std::string, std::string> labels;
    if (injectTimestamp) {
        auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        labels[kTimestampLabel] = std::to_string(now.count());
    }
    if (injectKelpForgeMetadata) {
        auto sanitizer = labelSanitizerService_.get();
        labels[kRootVersionLabel] = sanitizer->sanitize(findVersion(alveolus));
        if (!alveolus.getName()) {
            // Without a name the label cannot be formed; refusing beats a label saying nothing.
            throw util::InvalidArgumentError(
                "Alveolus without name, can't create its kelpforge.root.alveolus.name label "
                "(set a name or --injectKelpForgeMetadata false)");
        }
        labels[kRootNameLabel] = sanitizer->sanitize(*alveolus.getName());
    }
    return labels;
}

std::string
BaseLabelEnricherCommand::findVersion(const descriptor::Manifest::Alveolus& alveolus) const {
    try {
        return versioningService_->findVersion(alveolus);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        baseLog_->log(logging::Level::FINEST, error.what(), std::current_exception());
        return "unknown";
    }
}

std::vector<std::string>
BaseLabelEnricherCommand::complete(const std::map<std::string, std::string>& options,
                                   const std::string& optionName) {
    if (optionName == "injectKelpForgeMetadata" || optionName == "injectTimestamp") {
        return {"false", "true"};
    }
    if (optionName == "alveolus") {
        return visitor_->findCompletionAlveoli(options);
    }
    return {};
}

} // namespace kelpforge::core::command::impl
