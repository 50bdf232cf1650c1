/*
 * Logs a readable report of what a visit collected. execute runs the visit through doExecute, then
 * report walks the collected descriptors by alveolus name, toLogs writes the block of each
 * alveolus, and the small static helpers render origins, patches, placeholders and conditions as
 * text. Those texts may hold several lines, so report cuts them at the end and each line becomes
 * one log call. In verbose mode displayedContent masks Secret values before the content is
 * formatted.
 */
#include "core/command/impl/InspectCommand.hpp"

#include "core/configuration/Unset.hpp"
#include "core/json/JsonProvider.hpp"
#include "core/kube/SecretMasker.hpp"
#include "core/util/Text.hpp"
#include "core/yaml/Yaml2JsonConverter.hpp"
#include "logging/TavoroLoggers.hpp"

namespace kelpforge::core::command::impl {

namespace {

// An absent value prints as the word null, whereas a present but empty text prints as nothing
// between the quotes.
std::string orNull(const std::optional<std::string>& text) {
    return text.value_or("null");
}

// The text cut at each line feed, empty pieces at the end dropped; an empty text is one line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    // "a\n\nb\n\n" gives "a", "" and "b". The size check keeps one piece for an empty text, which
    // report relies on for its blank lines.
    while (out.size() > 1 && out.back().empty()) {
        out.pop_back();
    }
    return out;
}

} // namespace

InspectCommand::InspectCommand(service::Registry& registry)
    : Identified(registry), log_(logging::TavoroLoggers::getLogger(kClassName)),
      yaml2json_(registry) {}

const configuration::OptionTable<InspectCommand>& InspectCommand::options() {
    using configuration::option;
    static const configuration::OptionTable<InspectCommand> table{
        kClassName,
        {option(&InspectCommand::alveolus_, "alveolus", "kelpforge.inspect.alveolus", "auto",
                "Alveolus name to inspect. When set to `auto`, it will look up all manifests "
                "found in the classpath. If you set manifest option, alveolus is set to `auto` "
                "and there is a single alveolus in it, this will default to it."),
         option(&InspectCommand::manifest_, "manifest", "kelpforge.inspect.manifest", "skip",
                "Manifest to load to start to visit (a file path or inline). Ignored if set to "
                "`skip`."),
         option(&InspectCommand::from_, "from", "kelpforge.inspect.from", "auto",
                "Root dependency to download to get the manifest. If set to `auto` it is "
                "assumed to be present in current classpath."),
         option(&InspectCommand::descriptor_, "descriptor", "kelpforge.inspect.descriptor",
                std::string(configuration::kUnset),
                "Only report the descriptors of this name. `<unset>` or blank: all descriptors; "
                "a value starting with `r/`: the descriptors whose name the regular expression "
                "after `r/` matches whole."),
         option(&InspectCommand::verbose_, "verbose", "kelpforge.inspect.verbose", "false",
                "If `true`, the prepared content of each descriptor is printed too.")}};
    return table;
}

std::vector<std::string> InspectCommand::complete(const std::map<std::string, std::string>& options,
                                                  const std::string& optionName) {
    if (optionName == "verbose") {
        return {"false", "true"};
    }
    return VisitorCommand::complete(options, optionName);
}

lang::Future<lang::Unit> InspectCommand::execute() {
    // `self` keeps the command alive until the visit is done. shared_from_this throws
    // std::bad_weak_ptr unless a shared_ptr already owns the command, so execute cannot be called
    // on a plain local object.
    return doExecute(from_, manifest_, alveolus_, descriptor_)
        .then([self = shared_from_this()](const Collected& collected) {
            for (const auto& line : self->report(collected)) {
                self->log_->info(line);
            }
        });
}

std::vector<std::string> InspectCommand::report(const Collected& collected) const {
    // Shows the option as given: with the default the title ends in alveolus=auto, whatever the
    // visit found.
    std::vector<std::string> texts{"Inspection Report for alveolus=" + alveolus_, ""};
    const auto& alveoli = collected.getAlveoli();
    for (const auto& [name, descriptors] : collected.getDescriptors()) {
        auto alveolus = alveoli.find(name);
        // A name missing from the alveoli still gets its descriptors reported, with an empty
        // alveolus in place of the real one. The conditional yields a temporary copy that lives
        // until toLogs returns.
        auto logs = toLogs(alveolus != alveoli.end() ? alveolus->second : Manifest::Alveolus{},
                           descriptors);
        texts.insert(texts.end(), logs.begin(), logs.end());
        // An empty text, which lines() turns into one blank line after the alveolus.
        texts.emplace_back();
    }
    std::vector<std::string> out;
    for (const auto& text : texts) {
        auto pieces = lines(text);
        out.insert(out.end(), pieces.begin(), pieces.end());
    }
    return out;
}

std::vector<std::string>
InspectCommand::toLogs(const Manifest::Alveolus& alveolus,
                       const std::vector<LoadedDescriptor>& descriptors) const {
    std::vector<std::string> out{"* Alveolus '" + orNull(alveolus.getName()) + "'"};
    for (const auto& descriptor : descriptors) {
        const auto& entry = descriptor.getConfiguration();
        std::string text =
            "  > Descriptor '" + orNull(entry.getName()) + "'" + toFrom(entry.getLocation());
        if (verbose_) {
            text += "\n" + formatDescriptorContent(displayedContent(descriptor));
        }
        // Patches are chosen per descriptor, but placeholders belong to the alveolus and so repeat
        // under each of its descriptors. Each part, unless empty, starts and ends with a line
        // feed, which puts a blank line between the two.
        text += toPatches(alveolus, entry);
        text += toPlaceholders(alveolus);
        out.push_back(std::move(text));
    }
    if (const auto& dependencies = alveolus.getDependencies()) {
        for (const auto& dependency : *dependencies) {
            out.push_back("  - Dependency '" + orNull(dependency.getName()) + "'" +
                          toFrom(dependency.getLocation()));
        }
    }
    return out;
}

std::string InspectCommand::displayedContent(const LoadedDescriptor& descriptor) const {
    const std::string& content = descriptor.getContent();
    // A cheap text search first, so that content without the word is returned without being
    // parsed.
    if (content.find("Secret") == std::string::npos) {
        return content;
    }
    json::Json value;
    try {
        value = descriptor.getExtension() == "json" ? json::JsonProvider().read(content)
                                                    : yaml2json_->convert<json::Json>(content);
    } catch (const std::exception&) {
        return content; // not readable as objects: no Secret values to find in it
    }
    // The word may occur in a name or a comment alone; such content keeps its own form. Once a
    // Secret is found the output switches to JSON, even for a YAML source.
    if (!kube::SecretMasker::holdsSecret(value)) {
        return content;
    }
    return json::JsonProvider().writePretty(kube::SecretMasker::maskDescriptors(value));
}

std::string InspectCommand::toFrom(const std::optional<std::string>& location) {
    if (!location || *location == "auto") {
        return {};
    }
    return ", from '" + *location + "'";
}

std::string InspectCommand::toPatches(const Manifest::Alveolus& alveolus,
                                      const Manifest::Descriptor& descriptor) {
    std::vector<std::string> patchLines;
    if (const auto& patches = alveolus.getPatches()) {
        json::JsonProvider json;
        for (const auto& patch : *patches) {
            if (patch.getDescriptorName() != descriptor.getName()) {
                continue;
            }
            patchLines.push_back("    . Patch " + conditions(patch.getIncludeIf()) +
                                 (patch.getPatch() ? json.write(*patch.getPatch()) : "null"));
        }
    }
    return patchLines.empty() ? "" : "\n" + util::text::join(patchLines, "\n") + "\n";
}

std::string InspectCommand::toPlaceholders(const Manifest::Alveolus& alveolus) {
    std::vector<std::string> placeholderLines;
    if (const auto& placeholders = alveolus.getPlaceholders()) {
        for (const auto& [key, value] : *placeholders) {
            placeholderLines.push_back("    . Placeholder " + key + ": '" + value + "'");
        }
    }
    return placeholderLines.empty() ? "" : "\n" + util::text::join(placeholderLines, "\n") + "\n";
}

// Drops the lines that start with # after blanks, indents the rest by four and accepts "\n", "\r"
// and "\r\n" as line ends. For "# x\r\na: 1\r\n" the first line ends at 3 and is dropped, the next
// starts at 5 and ends at 9, and start then equals the size 11, which ends the loop with "    a:
// 1".
std::string InspectCommand::formatDescriptorContent(const std::string& content) {
    std::vector<std::string> kept;
    size_t start = 0;
    while (start <= content.size()) {
        size_t end = content.find_first_of("\r\n", start);
        std::string line = content.substr(start, end == std::string::npos ? end : end - start);
        if (!util::text::trimWhitespace(line).starts_with("#")) {
            kept.push_back("    " + line);
        }
        if (end == std::string::npos) {
            break;
        }
        // Stepping over "\r\n" as a pair avoids an extra empty line after each row.
        start =
            end +
            (content[end] == '\r' && end + 1 < content.size() && content[end + 1] == '\n' ? 2 : 1);
        if (start == content.size()) {
            break; // a final line end starts no further line
        }
    }
    // The trim also takes the first line's indentation, so it is put back here.
    return "    " + util::text::trimWhitespace(util::text::join(kept, "\n"));
}

std::string InspectCommand::conditions(const std::optional<Manifest::Conditions>& conditions) {
    if (!conditions || !conditions->getConditions() || conditions->getConditions()->empty()) {
        return {};
    }
    const auto& list = *conditions->getConditions();
    // A single condition needs no operator, so the operator is read only from two conditions on.
    if (list.size() == 1) {
        return "(" + condition(list.front()) + ")";
    }
    std::vector<std::string> texts;
    texts.reserve(list.size());
    for (const auto& c : list) {
        texts.push_back(condition(c));
    }
    // Any operator other than ANY joins with AND. Two conditions may read (env. var. 'A' has value
    // 'x' OR system prop. 'b' has not value 'y').
    const char* separator =
        conditions->getOperator() == Manifest::ConditionOperator::ANY ? " OR " : " AND ";
    return " (" + util::text::join(texts, separator) + ")";
}

std::string InspectCommand::condition(const Manifest::Condition& condition) {
    // Any type other than ENV is shown as a system property.
    const char* kind =
        condition.getType() == Manifest::ConditionType::ENV ? "env. var." : "system prop.";
    return std::string(kind) + " '" + orNull(condition.getKey()) + "' has " +
           (condition.isNegate() ? "not " : "") + "value '" + orNull(condition.getValue()) + "'";
}

} // namespace kelpforge::core::command::impl
