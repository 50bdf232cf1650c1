/*
 * Builds the table rows that make this package's commands known to the service registry. Besides
 * the commands, the table holds a label service, the two spy services that listen to events for
 * the Helm and placeholder commands, and the built-in lint rules. A fixed list comes first, then a
 * loop appends one row for each rule of the lint catalogue. Nothing is executed here: a caller
 * gets plain rows and decides what to do with them.
 */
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

// Each call builds a new vector, so a caller may change its copy freely. A command class that has
// no row here is absent from the result even when its header is included above, so a new command
// needs both the include and a row.
std::vector<service::Registration> registrations() {
    // Braced initialisation copies the elements into the vector, so a registration has to stay
    // copyable. The observes calls take a registration and give one back, which is why they can be
    // nested: HelmChartSpy gets onDescriptor from the inner call and onPlaceholder from the outer
    // one, and still takes up a single row.
    std::vector<service::Registration> rows{
        service::registration::command<HelpCommand>(),
        service::registration::command<HttpCommand>(),
        service::registration::command<NewBundleCommand>(),
        service::registration::command<AddAlveolusCommand>(),
        service::registration::command<Yaml2JsonCommand>(),
        service::registration::command<CipherCommand>(),
        service::registration::command<DecipherCommand>(),
        service::registration::command<MavenMasterPasswordCommand>(),
        service::registration::command<MavenServerPasswordCommand>(),
        service::registration::command<BuildCommand>(),
        service::registration::command<DeployCommand>(),
        service::registration::command<VersionCommand>(),
        service::registration::command<VersionsCommand>(),
        service::registration::command<CheckUpdateCommand>(),
        service::registration::command<CompletionGeneratorCommand>(),
        service::registration::command<lint::LintCommand>(),
        service::registration::command<lint::ListLintCommand>(),
        service::registration::command<DiffCommand>(),
        service::registration::command<InspectCommand>(),
        service::registration::command<ApplyCommand>(),
        service::registration::command<DeleteCommand>(),
        service::registration::shared<LabelSanitizerService>(),
        service::registration::command<HelmCommand>(),
        service::registration::observes(
            service::registration::observes(
                service::registration::shared<HelmCommand::HelmChartSpy>(),
                &HelmCommand::HelmChartSpy::onDescriptor),
            &HelmCommand::HelmChartSpy::onPlaceholder),
        service::registration::command<PlaceholderExtractorCommand>(),
        service::registration::observes(
            service::registration::shared<PlaceholderExtractorCommand::PlaceholderSpy>(),
            &PlaceholderExtractorCommand::PlaceholderSpy::onPlaceholder),
        service::registration::command<ProcessCommand>(),
        service::registration::command<RunCommand>(),
        service::registration::command<RollbackCommand>(),
    };
    // The built-in lint rules, one shared service each, in the catalogue's order.
    for (const auto& rule : lint::builtin::BuiltinRules::catalogue()) {
        // The rule supplies its own row, so a rule added to the catalogue gets registered without
        // a change here.
        rows.push_back(rule.registration());
    }
    return rows;
}

} // namespace kelpforge::core::command::impl
