#include "core/command/impl/Registrations.hpp"

#include "core/command/impl/AddAlveolusCommand.hpp"
#include "core/command/impl/ApplyCommand.hpp"
#include "core/command/impl/BuildCommand.hpp"
#include "core/command/impl/CheckUpdateCommand.hpp"
#include "core/command/impl/CipherCommand.hpp"
#include "core/command/impl/CompletionGeneratorCommand.hpp"
#include "core/command/impl/DecipherCommand.hpp"
#include "core/command/impl/DeleteCommand.hpp"
#include "core/command/impl/DeployCommand.hpp"
#include "core/command/impl/DiffCommand.hpp"
#include "core/command/impl/HelmCommand.hpp"
#include "core/command/impl/HelpCommand.hpp"
#include "core/command/impl/HttpCommand.hpp"
#include "core/command/impl/InspectCommand.hpp"
#include "core/command/impl/LabelSanitizerService.hpp"
#include "core/command/impl/MavenMasterPasswordCommand.hpp"
#include "core/command/impl/MavenServerPasswordCommand.hpp"
#include "core/command/impl/NewBundleCommand.hpp"
#include "core/command/impl/PlaceholderExtractorCommand.hpp"
#include "core/command/impl/ProcessCommand.hpp"
#include "core/command/impl/RollbackCommand.hpp"
#include "core/command/impl/RunCommand.hpp"
#include "core/command/impl/VersionCommand.hpp"
#include "core/command/impl/VersionsCommand.hpp"
#include "core/command/impl/Yaml2JsonCommand.hpp"
#include "core/command/impl/lint/LintCommand.hpp"
#include "core/command/impl/lint/ListLintCommand.hpp"
#include "core/command/impl/lint/builtin/BuiltinRules.hpp"

namespace kelpforge::core::command::impl {

std::vector<service::Registration> registrations() {
    std::vector<service::Registration> rows{
        service::registration::command<HelpCommand>(HelpCommand::kClassName),
        service::registration::command<HttpCommand>(HttpCommand::kClassName),
        service::registration::command<NewBundleCommand>(NewBundleCommand::kClassName),
        service::registration::command<AddAlveolusCommand>(AddAlveolusCommand::kClassName),
        service::registration::command<Yaml2JsonCommand>(Yaml2JsonCommand::kClassName),
        service::registration::command<CipherCommand>(CipherCommand::kClassName),
        service::registration::command<DecipherCommand>(DecipherCommand::kClassName),
        service::registration::command<MavenMasterPasswordCommand>(
            MavenMasterPasswordCommand::kClassName),
        service::registration::command<MavenServerPasswordCommand>(
            MavenServerPasswordCommand::kClassName),
        service::registration::command<BuildCommand>(BuildCommand::kClassName),
        service::registration::command<DeployCommand>(DeployCommand::kClassName),
        service::registration::command<VersionCommand>(VersionCommand::kClassName),
        service::registration::command<VersionsCommand>(VersionsCommand::kClassName),
        service::registration::command<CheckUpdateCommand>(CheckUpdateCommand::kClassName),
        service::registration::command<CompletionGeneratorCommand>(
            CompletionGeneratorCommand::kClassName),
        service::registration::command<lint::LintCommand>(lint::LintCommand::kClassName),
        service::registration::command<lint::ListLintCommand>(lint::ListLintCommand::kClassName),
        service::registration::command<DiffCommand>(DiffCommand::kClassName),
        service::registration::command<InspectCommand>(InspectCommand::kClassName),
        service::registration::command<ApplyCommand>(ApplyCommand::kClassName),
        service::registration::command<DeleteCommand>(DeleteCommand::kClassName),
        service::registration::shared<LabelSanitizerService>(LabelSanitizerService::kClassName),
        service::registration::command<HelmCommand>(HelmCommand::kClassName),
        service::registration::observes(
            service::registration::observes(
                service::registration::shared<HelmCommand::HelmChartSpy>(
                    HelmCommand::HelmChartSpy::kClassName),
                &HelmCommand::HelmChartSpy::onDescriptor),
            &HelmCommand::HelmChartSpy::onPlaceholder),
        service::registration::command<PlaceholderExtractorCommand>(
            PlaceholderExtractorCommand::kClassName),
        service::registration::observes(
            service::registration::shared<PlaceholderExtractorCommand::PlaceholderSpy>(
                PlaceholderExtractorCommand::PlaceholderSpy::kClassName),
            &PlaceholderExtractorCommand::PlaceholderSpy::onPlaceholder),
        service::registration::command<ProcessCommand>(ProcessCommand::kClassName),
        service::registration::command<RunCommand>(RunCommand::kClassName),
        service::registration::command<RollbackCommand>(RollbackCommand::kClassName),
    };
    // The built-in lint rules, one shared service each, in the catalogue's order.
    for (const auto& rule : lint::builtin::BuiltinRules::catalogue()) {
        rows.push_back(rule.registration());
    }
    return rows;
}

} // namespace kelpforge::core::command::impl
