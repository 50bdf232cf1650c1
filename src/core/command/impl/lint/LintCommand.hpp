#pragma once

#include "core/command/Executable.hpp"
#include "core/command/Identified.hpp"
#include "core/command/impl/lint/LintError.hpp"
#include "core/command/impl/lint/LintingCheck.hpp"
#include "core/command/model/sarif/Sarif.hpp"
#include "core/configuration/Option.hpp"
#include "core/descriptor/Manifest.hpp"
#include "core/lang/Future.hpp"
#include "core/service/Lazy.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Once.hpp"
#include "logging/TavoroLogger.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::core::service::alveolus {
class AlveolusHandler;
}

namespace kelpforge::core::command::impl::lint {

// Walks the alveoli its options name as the cluster commands do, without sending anything to the
// cluster, hands every document to the selected rules, runs their after-all pass, optionally
// writes a SARIF report, logs the findings and fails when one reaches the fail level.
//
// Documents are linted on whichever thread completes a loading step of the walk, several at
// once: the artifact registry and each root's pending results take concurrent additions, the
// findings list is appended only after each aggregation has completed.
class LintCommand : public Identified<LintCommand, CompletingExecutable> {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.command.impl.lint.LintCommand";

    static constexpr std::string_view kName = "lint";
    static constexpr std::string_view kDescription =
        "Do common validations on descriptors. As of today mainly cpu/memory resources "
        "definition.\n// end of short description\n\n"
        "include::content/_partials/generated/documentation/lint.checks.adoc[leveloffset=+1]\n";

    // The three links of the report.
    static constexpr std::string_view kSarifSchema =
        "https://docs.oasis-open.org/sarif/sarif/v2.1.0/errata01/os/schemas/"
        "sarif-schema-2.1.0.json";
    static constexpr std::string_view kInformationUri = "https://www.tavoro.io/kelpforge/";
    // A rule's page anchor follows: "_" and its name, "-" turned into "_".
    static constexpr std::string_view kRuleHelpBase =
        "https://www.tavoro.io/kelpforge/documentation/lint-configuration.html#";

    // A finding as the command keeps it: the rule's finding (a ContextualLintError for the
    // after-all pass), where it belongs and which rule made it.
    class DecoratedLintError {
    public:
        DecoratedLintError(std::shared_ptr<const LintError> error, std::string alveolus,
                           std::string descriptor, std::string remediation, std::string ruleName)
            : fields_(std::make_shared<const Fields>(
                  Fields{std::move(error), std::move(alveolus), std::move(descriptor),
                         std::move(remediation), std::move(ruleName)})) {}

        const LintError& error() const { return *fields_->error; }
        const std::string& alveolus() const { return fields_->alveolus; }
        const std::string& descriptor() const { return fields_->descriptor; }
        const std::string& remediation() const { return fields_->remediation; }
        const std::string& ruleName() const { return fields_->ruleName; }

        // "[<alveolus>][<descriptor>] <message>".
        std::string format() const;

        friend bool operator==(const DecoratedLintError& a, const DecoratedLintError& b);
        int32_t hashCode() const;
        std::string toString() const;

    private:
        // Immutable and shared: findings are copied from result to result on their way to the
        // report, and a copy is then two counts, not four texts.
        struct Fields {
            std::shared_ptr<const LintError> error;
            std::string alveolus;
            std::string descriptor;
            std::string remediation;
            std::string ruleName;
        };
        std::shared_ptr<const Fields> fields_;
    };

    // The failure of a run whose findings reach the fail level; it holds every finding of the
    // run, in collection order.
    class LintErrors : public util::KelpforgeError {
    public:
        explicit LintErrors(std::vector<DecoratedLintError> errors)
            : KelpforgeError(messageOf(errors)), errors_(std::move(errors)) {}

        const std::vector<DecoratedLintError>& getErrors() const { return errors_; }
        std::string getMessage() const { return what(); }
        const char* typeName() const noexcept override {
            return "kelpforge::core::command::impl::lint::LintCommand::LintErrors";
        }

        // "Linting errors:" then one line "- [<LEVEL>]<format()>" per finding, lines sorted.
        static std::string messageOf(const std::vector<DecoratedLintError>& errors);

    private:
        std::vector<DecoratedLintError> errors_;
    };

    // Descriptor name -> where it was read; filled from several threads during the visit.
    class Artifacts {
    public:
        // A later registration under the same name replaces the earlier one.
        void put(const std::string& descriptor, const std::string& uri);
        std::map<std::string, std::string> snapshot() const;

    private:
        mutable std::mutex lock_; // guards entries_
        std::map<std::string, std::string> entries_;
    };

    // A registered rule and, for a built-in one, its class name without namespace (a text of the
    // catalogue, which lives as long as the program).
    struct Candidate {
        std::shared_ptr<LintingCheck> rule;
        std::optional<std::string_view> builtinTypeName;
    };

    explicit LintCommand(service::Registry& registry);

    static const configuration::OptionTable<LintCommand>& options();

    // Raises the forced-rule error itself, before anything is read.
    lang::Future<lang::Unit> execute() override;
    std::vector<std::string> complete(const std::map<std::string, std::string>& options,
                                      const std::string& optionName) override;

    // Every registered rule, in registry order, with the type names of the built-in ones.
    static std::vector<Candidate> candidates(service::Registry& registry);
    // Keeps, in order, the rules neither ignored (by name, or by type name for a built-in rule)
    // nor left out by the forced list ("all" alone keeps every rule).
    static std::vector<std::shared_ptr<LintingCheck>>
    selectRules(const std::vector<Candidate>& candidates, const std::vector<std::string>& ignored,
                const std::vector<std::string>& forced);
    // InvalidArgumentError "Didn't find all requested rules: <names> missing." when the forced
    // list ("all" alone aside) does not count as many entries as there are selected rules.
    static void checkForcedRules(const std::vector<std::string>& forced,
                                 const std::vector<std::shared_ptr<LintingCheck>>& selected);
    // The rule names a document's "$kelpforgeIgnoredLintingRules" member lists (its string
    // items); InvalidArgumentError when the member is there but not an array.
    static std::vector<std::string> ignoredRulesOf(const json::Json& raw,
                                                   const std::string& alveolus,
                                                   const std::string& descriptor);
    // Whether the rule runs on a document: not ignored by the root manifest, nor by the document.
    static bool isEnabled(const LintingCheck& rule, const descriptor::Manifest& rootManifest,
                          const std::vector<std::string>& documentIgnores);
    // The log order: level number descending, then message ascending, ties kept in order.
    static std::vector<DecoratedLintError> sortForLog(std::vector<DecoratedLintError> errors);
    // The same order, of the findings where they are (what the run logs by).
    static std::vector<const DecoratedLintError*>
    logOrder(const std::vector<DecoratedLintError>& errors);
    // A finding's log text: format(), then "\n -> " and the remediation when it is shown and
    // not blank.
    static std::string logText(const DecoratedLintError& error, bool showRemediation);
    // The SARIF log of a run; InvalidStateError naming the key for two rules of one name or two
    // artifacts of one URI.
    static model::sarif::Sarif toSarif(const std::vector<DecoratedLintError>& errors,
                                       const std::vector<std::shared_ptr<LintingCheck>>& rules,
                                       const std::map<std::string, std::string>& artifacts);

private:
    struct Run;

    static lang::Future<std::vector<DecoratedLintError>> visit(const std::shared_ptr<Run>& run);
    static void handleOutput(const Run& run);
    static void postProcess(const Run& run);

    service::Registry* registry_;
    service::Lazy<service::alveolus::AlveolusHandler> handler_;
    std::shared_ptr<logging::TavoroLogger> logger_;

    std::string alveolus_ = "auto";
    std::string manifest_ = "skip";
    std::string from_ = "auto";
    LintError::LintLevel failLevel_ = LintError::LintLevel::ERROR;
    std::vector<std::string> ignoredAlveoli_{"-"};
    std::vector<std::string> ignoredDescriptors_{"-"};
    std::vector<std::string> ignoredRules_{"-"};
    std::vector<std::string> forcedRules_{"all"};
    bool showRemediation_ = false;
    std::string output_ = "false";

    util::Once ruleNamesOnce_;
    std::vector<std::string> ruleNames_; // written once under ruleNamesOnce_
};

} // namespace kelpforge::core::command::impl::lint
