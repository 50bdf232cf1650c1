/*
 * Renders the help as one string and logs it. helpText creates each registered command, keeps the
 * visible ones that match command_ and sorts them; commandBlock and sharedOptions then turn
 * registrations into parameters, which toString lays out one entry each. Descriptions pass through
 * reflowText on the way, so that function decides the line breaks in both parts.
 */
#include "core/command/impl/HelpCommand.hpp"

#include "core/configuration/ConfigHolder.hpp"
#include "core/service/CompletionService.hpp"
#include "core/service/Registry.hpp"
#include "core/util/Text.hpp"
#include "logging/TavoroLoggers.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace kelpforge::core::command::impl {
namespace {

using service::ParameterExtractor;

constexpr std::size_t kWidth = 80;
constexpr std::size_t kCommandIndentation = 8;
constexpr std::size_t kOptionIndentation = 10;

// Bytes from 0x80 up are left alone: in UTF-8 they belong to a multi-byte character, which
// changing one byte would damage.
void lowerFirst(std::string& text) {
    if (!text.empty() && static_cast<unsigned char>(text[0]) < 0x80) {
        text[0] = util::text::toLower(text[0]);
    }
}

std::string joinSorted(std::vector<std::string> entries, const std::string& separator) {
    std::sort(entries.begin(), entries.end());
    return util::text::join(entries, separator);
}

} // namespace

HelpCommand::HelpCommand(service::Registry& registry)
    : registry_(registry), completion_(registry),
      logger_(logging::TavoroLoggers::getLogger(kClassName)) {}

const configuration::OptionTable<HelpCommand>& HelpCommand::options() {
    using configuration::option;
    // Built on the first call and kept for the rest of the program, so callers may hold the
    // reference. The default of `command` has to stay UNSET, since helpText compares with it to
    // choose between all commands and one.
    static const configuration::OptionTable<HelpCommand> table{
        kClassName,
        {option(&HelpCommand::command_, "command", "kelpforge.help.command", std::string(UNSET),
                "Which command to show help for. If not set it will show all commands."),
         option(&HelpCommand::showArgs_, "showArgs", "kelpforge.help.args", "true",
                "If `false` args are not shown, enable a lighter output."),
         option(&HelpCommand::showSharedOptions_, "showSharedOptions", "kelpforge.help.shared",
                "true", "If `false` shared configuration (by all commands) is not shown.")}};
    return table;
}

lang::Future<lang::Unit> HelpCommand::execute() {
    logger_->info([this] { return helpText(); }); // the text moves into the record
    return lang::Future<lang::Unit>::completed({});
}

std::vector<std::string> HelpCommand::complete(const std::map<std::string, std::string>& options,
                                               const std::string& optionName) {
    (void)options;
    if (optionName == "command") {
        return completion_->getCommands().names(); // hidden ones included, in the model's order
    }
    if (optionName == "args" || optionName == "shared") {
        return {"true", "false"};
    }
    return {};
}

std::string HelpCommand::helpText() {
    const bool all = command_ == UNSET;
    // Each block starts with "<name>: " and names are unique: sorting on that prefix is sorting
    // the blocks, which are then written straight into the text, one at a time.
    std::vector<std::pair<std::string, const service::Registration*>> shown;
    for (const auto* registration : registry_.commands()) {
        // Every command is still created, as the run would create it: one whose settings do not
        // convert fails help. Its texts come from its row (a test holds the two to agree).
        registry_.createCommand(*registration);
        const service::CommandRow& row = *registration->command;
        // A hidden command stays out even when asked for by name, and an unknown name leaves the
        // list empty without an error.
        if ((all || row.name == command_) && !row.hidden) {
            // The suffix takes part in the order: "foo-bar: " sorts before "foo: " because '-'
            // comes before ':', while the bare names would sort the other way round.
            shown.emplace_back(std::string(row.name).append(": "), registration);
        }
    }
    std::sort(shown.begin(), shown.end());
    std::string text = "\nKelpForge\n\n";
    if (all) {
        text += "  KelpForge is a light Kubernetes package manager.\n\n";
    }
    if (showSharedOptions_) {
        text += sharedOptions();
    }
    if (all) {
        text += " Available commands:\n\n";
    }
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (i > 0) {
            text += showArgs_ ? "\n\n" : "\n";
        }
        const service::CommandRow& row = *shown[i].second->command;
        text += commandBlock(*shown[i].second, std::string(row.name), row.description);
    }
    text += "\n";
    return text;
}

std::string HelpCommand::commandBlock(const service::Registration& registration,
                                      const std::string& commandName,
                                      std::string_view description) const {
    auto parameters = ParameterExtractor::toParameters(
        registration, ParameterExtractor::commandMapper(commandName));
    std::string text = reflowText(shortDescription(description), kCommandIndentation);
    // Together with the line feed added before the options below, this one leaves an empty line
    // between description and options.
    if (showArgs_ && !parameters.empty()) {
        text += "\n";
    }
    lowerFirst(text);
    std::string block = "  [] " + commandName + ": " + text;
    if (showArgs_) {
        block += "\n" + toString(parameters);
    }
    return block;
}

std::string HelpCommand::sharedOptions() const {
    // Only the table's declarations are read: listing a holder's options must not create it
    // (that would read a kubeconfig, open pools...).
    auto whole = [](const std::string& key) { return key; };
    std::string holders;
    // A flag rather than a test for empty text: a holder without options adds nothing to the
    // string but still counts as the first.
    bool first = true;
    for (const auto* registration : registry_.registrationsOf<configuration::ConfigHolder>()) {
        if (!first) {
            holders += "\n";
        }
        first = false;
        holders += toString(ParameterExtractor::toParameters(*registration, whole));
    }
    return " Shared Options:\n\n" + holders + "\n\n";
}

std::string HelpCommand::shortDescription(std::string_view description) {
    std::size_t marker = description.find("\n//");
    // "Apply it.\n// more" has its marker at 9 and gives "Apply it.". A marker at 0 would leave
    // nothing, so the whole description is returned then.
    if (marker == std::string_view::npos || marker == 0) {
        return std::string(description);
    }
    return std::string(description.substr(0, marker));
}

namespace {

// Hands each of util::text::split's pieces (trailing empty pieces dropped) to `visit` as a view:
// help reflows every description on each run, and copies were most of its cost.
template <typename Visit>
void forEachPiece(std::string_view text, char separator, Visit&& visit) {
    // An empty text still yields one empty piece, but a text made only of separators yields none.
    // "a\n\nb\n" gives "a", "" and "b": the inner empty piece is kept, as reflowText needs it to
    // see a paragraph break.
    if (text.empty()) {
        visit(text);
        return;
    }
    std::size_t last = text.find_last_not_of(separator);
    if (last == std::string_view::npos) {
        return;
    }
    text = text.substr(0, last + 1);
    std::size_t start = 0;
    while (true) {
        std::size_t next = text.find(separator, start);
        if (next == std::string_view::npos) {
            visit(text.substr(start));
            return;
        }
        visit(text.substr(start, next - start));
        start = next + 1;
    }
}

} // namespace

std::string HelpCommand::reflowText(const std::string& text, std::size_t indentation) {
    const std::string indent(indentation, ' ');
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    // Characters counted on the current output line, without the indentation. The count carries
    // over from one source line to the next, so a single line feed in the source becomes a blank
    // rather than a break.
    std::size_t length = 0;
    forEachPiece(text, '\n', [&](std::string_view line) {
        std::string_view piece = util::text::trimView(line);
        if (piece.empty()) {
            out += "\n\n";
            out += indent;
            length = 0;
            return;
        }
        if (piece.substr(0, 2) == "* ") {
            out += '\n';
            out += indent;
            length = 0;
        }
        forEachPiece(piece, ' ', [&](std::string_view word) {
            // With indentation 10, a line with a count of 60 takes a word of 9 (79) but sends a
            // word of 10 (80) to the next line. A word longer than a line is written whole, not
            // cut.
            if (word.size() + length + indentation >= kWidth) {
                out += '\n';
                out += indent;
                out += word;
                length = word.size();
            } else {
                if (length > 0) {
                    out += ' ';
                }
                out += word;
                // Counts the blank due before the next word. A line begun by a wrap counts only
                // its word, so it may grow to 80 columns where a line begun with length 0 stops at
                // 79.
                length += word.size() + 1;
            }
        });
    });
    return out;
}

std::string
HelpCommand::toString(const std::vector<service::ParameterExtractor::Parameter>& options) {
    std::vector<std::string> entries;
    entries.reserve(options.size());
    for (const auto& option : options) {
        std::string description = reflowText(option.description, kOptionIndentation);
        const std::string* shown = option.defaultValue ? &*option.defaultValue : nullptr;
        // The 6 covers the four leading blanks and ": ", the 12 covers " (default: " and ")", and
        // a line feed in the default grows to three characters, hence the factor 3.
        std::string entry;
        // Sized once: help writes a few hundred of these on every run.
        entry.reserve(6 + option.name.size() + (shown ? 12 + 3 * shown->size() : 0) +
                      description.size());
        entry += "    ";
        entry += option.name;
        if (shown) {
            entry += " (default: ";
            for (char c : *shown) {
                if (c == '\n') {
                    // Writes two backslashes and an n, which keeps a default of several lines on
                    // one output line: "a\nb" grows from three characters to five.
                    entry += "\\\\n";
                } else {
                    entry += c;
                }
            }
            entry += ')';
        }
        entry += ": ";
        entry += description;
        entries.push_back(std::move(entry));
    }
    return joinSorted(std::move(entries), "\n");
}

} // namespace kelpforge::core::command::impl
