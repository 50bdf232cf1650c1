#pragma once

#include "core/command/Identified.hpp"
#include "core/command/impl/VisitorCommand.hpp"
#include "core/configuration/Option.hpp"
#include "logging/TavoroLogger.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::core::yaml {
class Yaml2JsonConverter;
}

namespace kelpforge::core::command::impl {

// The `inspect` command: visits the root alveolus and its dependencies without touching the
// cluster and logs, per alveolus that contributed descriptors, where each descriptor comes from,
// the patches that name it, the placeholders, the dependencies and, when verbose, the prepared
// content.
class InspectCommand : public Identified<InspectCommand, VisitorCommand>,
                       public std::enable_shared_from_this<InspectCommand> {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.command.impl.InspectCommand";

    static constexpr std::string_view kName = "inspect";
    static constexpr std::string_view kDescription =
        "Inspect an alveolus, i.e. list the descriptors to apply.";

    explicit InspectCommand(service::Registry& registry);

    static const configuration::OptionTable<InspectCommand>& options();

    lang::Future<lang::Unit> execute() override;
    std::vector<std::string> complete(const std::map<std::string, std::string>& options,
                                      const std::string& optionName) override;

    // The report lines of one visit, each an INFO line.
    std::vector<std::string> report(const Collected& collected) const;
    // The texts of one alveolus; a text may hold several lines.
    std::vector<std::string> toLogs(const Manifest::Alveolus& alveolus,
                                    const std::vector<LoadedDescriptor>& descriptors) const;
    // ", from '<location>'", or "" for an absent location or "auto".
    static std::string toFrom(const std::optional<std::string>& location);
    static std::string toPatches(const Manifest::Alveolus& alveolus,
                                 const Manifest::Descriptor& descriptor);
    static std::string toPlaceholders(const Manifest::Alveolus& alveolus);
    static std::string formatDescriptorContent(const std::string& content);
    static std::string conditions(const std::optional<Manifest::Conditions>& conditions);
    static std::string condition(const Manifest::Condition& condition);

    // The content as printed: a descriptor holding a Secret is shown as its JSON form with the
    // Secret's values written "***".
    std::string displayedContent(const LoadedDescriptor& descriptor) const;

private:
    std::shared_ptr<logging::TavoroLogger> log_;
    service::Lazy<yaml::Yaml2JsonConverter> yaml2json_;
    std::string alveolus_ = "auto";
    std::string manifest_ = "skip";
    std::string from_ = "auto";
    std::string descriptor_ = "<unset>";
    bool verbose_ = false;
};

} // namespace kelpforge::core::command::impl
