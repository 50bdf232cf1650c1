/*
 * Proposes what may come next on a shell command line and prints the proposals, one per line.
 * execute() passes the line and cursor to complete(), which splits the line into words and picks
 * the kind of proposal from the position of the word being completed. Command names and option
 * names come from the completion service; option values come from a fixed table for shared keys
 * and from the command's own completer for the rest. Positions count characters as split by
 * characters(), not bytes, so the helpers that handle them must use the same split.
 */
#include "core/command/impl/CompletionGeneratorCommand.hpp"

#include "core/service/CompletionService.hpp"
#include "core/util/Text.hpp"
#include "core/util/Utf8.hpp"
#include "logging/ConsoleStream.hpp"
#include "logging/TavoroLoggers.hpp"

#include <algorithm>

namespace kelpforge::core::command::impl {
namespace {

// The line as characters: each well-formed UTF-8 sequence, or each ill-formed piece, is one
// character, kept as its bytes so that words come back exactly as typed.
std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t broken = 0;
        std::size_t length = util::Utf8::sequenceAt(text, at, broken);
        // At least one byte is taken each time, so the loop ends on ill-formed text too. The
        // pieces are views into the text, which must outlive them.
        std::size_t taken = length > 0 ? length : std::max<std::size_t>(broken, 1);
        out.push_back(text.substr(at, taken));
        at += taken;
    }
    return out;
}

std::string join(const std::vector<std::string_view>& chars, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to && i < chars.size(); ++i) {
        out += chars[i];
    }
    return out;
}

std::string replaceAll(std::string text, char from, char to) {
    std::replace(text.begin(), text.end(), from, to);
    return text;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

std::string commandPrefix(const std::string& command) {
    return "kelpforge." + command + ".";
}

// Keys are full dotted names, as toKey() leaves them for shared options. The values are proposed
// in the order given here.
const std::vector<std::pair<std::string, std::vector<std::string>>>& sharedOptionValues() {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> table{
        {"kelpforge.kube.validateSSL", {"true", "false"}},
        {"kelpforge.maven.forceCustomSettingsXml", {"true", "false"}},
        {"kelpforge.maven.repositories.downloads.enabled", {"true", "false"}},
        {"kelpforge.maven.preferCustomSettingsXml", {"true", "false"}},
        {"kelpforge.kube.verbose", {"true", "false"}},
        {"kelpforge.kube.dryRun", {"true", "false"}},
        {"kelpforge.kube.defaultPropagationPolicy", {"Orphan", "Foreground", "Background"}},
        {"kelpforge.kube.customMetadataInjectionPoint", {"labels", "annotations"}},
    };
    return table;
}

std::vector<std::string> startingWith(const std::vector<std::string>& proposals,
                                      const std::string& prefix) {
    std::vector<std::string> out;
    std::copy_if(proposals.begin(), proposals.end(), std::back_inserter(out),
                 [&](const std::string& proposal) { return startsWith(proposal, prefix); });
    return out;
}

} // namespace

CompletionGeneratorCommand::CompletionGeneratorCommand(service::Registry& registry)
    : completion_(registry), logger_(logging::TavoroLoggers::getLogger(kClassName)) {}

const configuration::OptionTable<CompletionGeneratorCommand>&
CompletionGeneratorCommand::options() {
    using configuration::option;
    static const configuration::OptionTable<CompletionGeneratorCommand> table{
        kClassName,
        {option(&CompletionGeneratorCommand::useLogger_, "useLogger",
                "kelpforge.completion.useLogger", "false",
                "If true logger will be used instead of stdout."),
         option(&CompletionGeneratorCommand::compLine_, "compLine", "comp.line", std::string(UNSET),
                "Matches bash COMP_LINE environment variable, represents the current command "
                "line."),
         option(&CompletionGeneratorCommand::compPoint_, "compPoint", "comp.point", "-1",
                "Matches bash COMP_POINT environment variable, represents the index of the cursor "
                "position.")}};
    return table;
}

lang::Future<lang::Unit> CompletionGeneratorCommand::execute() {
    // Everything is computed before anything is written: a failing completer prints nothing.
    std::string text;
    // Separators go between proposals only. Without proposals the text stays empty, and standard
    // output gets a single line break.
    bool first = true;
    for (const auto& proposal : complete(compLine_, compPoint_)) {
        if (!first) {
            text += '\n';
        }
        first = false;
        text += proposal;
    }
    if (useLogger_) {
        logger_->info(text);
    } else {
        // The shell puts the proposals into the line being edited: they must stay the bytes that
        // were typed, so they are not repaired into UTF-8 as console text is.
        logging::ConsoleStream::standardOutput().writeRaw(text + "\n");
    }
    return lang::Future<lang::Unit>::completed({});
}

// The word's index decides what is proposed: 0 is the program, 1 the command, and from 2 on option
// names and values alternate. In "kelpforge build --dir x", "--dir" has index 2 and "x" index 3.
std::vector<std::string> CompletionGeneratorCommand::complete(const std::string& line,
                                                              std::int64_t point) const {
    const auto chars = characters(line);
    const auto n = static_cast<std::int64_t>(chars.size());
    if (point > n) {
        return {}; // the shell never sends it; there is nothing under such a cursor
    }
    const auto words = parseLine(line);
    std::string prefix;
    // Used when no word is found under the cursor: the index of a word that would follow those
    // already there.
    std::size_t position = words.size();
    auto under = std::find_if(words.begin(), words.end(), [&](const Arg& word) {
        return word.start < point && point <= word.end;
    });
    if (under != words.end()) {
        auto valueChars = characters(under->value);
        auto typed = static_cast<std::size_t>(point - under->start - 1);
        // The value leaves out quotes and backslashes and can be shorter than its stretch of the
        // line, hence the limit.
        prefix = join(valueChars, 0, std::min(typed, valueChars.size()));
        position = static_cast<std::size_t>(under - words.begin());
    } else {
        // Takes the text between the spaces on either side of the cursor. For "kelpforge build "
        // with the cursor at 16, both ends are 16, so the prefix is empty and every unused option
        // name qualifies.
        std::int64_t from = 0;
        for (std::int64_t i = std::min(point, n) - 1; i >= 0; --i) {
            if (chars[static_cast<std::size_t>(i)] == " ") {
                from = i + 1;
                break;
            }
        }
        std::int64_t to = n;
        for (std::int64_t i = std::max<std::int64_t>(point, 0); i < n; ++i) {
            if (chars[static_cast<std::size_t>(i)] == " ") {
                to = i;
                break;
            }
        }
        prefix = util::text::trim(
            join(chars, static_cast<std::size_t>(from), static_cast<std::size_t>(to)));
    }

    if (position == 0) {
        return startsWith("kelpforge", prefix) ? std::vector<std::string>{"kelpforge"}
                                               : std::vector<std::string>{};
    }
    // Sorted here, so the output does not depend on the order in which the service lists its
    // commands.
    if (position == 1) {
        auto names = startingWith(completion_->getCommands().names(), prefix);
        std::sort(names.begin(), names.end());
        return names;
    }
    // Both calls read words[1], which exists: an index of 2 or more, whether found or taken from
    // the count, implies at least two words.
    return position % 2 == 0 ? optionNames(words, prefix) : optionValues(words, position, prefix);
}

std::vector<std::string> CompletionGeneratorCommand::optionNames(const std::vector<Arg>& words,
                                                                 const std::string& prefix) const {
    const auto* command = completion_->getCommands().find(words[1].value);
    if (command == nullptr) {
        return {};
    }
    // An option given in dashed or dotted spelling is not offered again. The word under the cursor
    // counts too, so a name already typed in full is not proposed.
    std::vector<std::string> used;
    for (const auto& word : words) {
        auto keys = toPossibleKeys(word.value);
        used.insert(used.end(), keys.begin(), keys.end());
    }
    std::vector<std::string> names;
    for (const auto& parameter : command->get()) {
        if (startsWith(parameter.name, prefix) &&
            std::find(used.begin(), used.end(), parameter.name) == used.end()) {
            names.push_back(parameter.name);
        }
    }
    // A command's own short names first, the dotted shared keys after them.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        // For names of different kinds the one without a dot is smaller: "--version" precedes
        // "--kelpforge.kube.verbose" although "k" sorts before "v".
        bool aDotted = a.find('.') != std::string::npos;
        bool bDotted = b.find('.') != std::string::npos;
        return aDotted != bDotted ? bDotted : a < b;
    });
    return names;
}

std::vector<std::string> CompletionGeneratorCommand::optionValues(const std::vector<Arg>& words,
                                                                  std::size_t position,
                                                                  const std::string& prefix) const {
    const std::string commandName = util::text::trim(words[1].value);
    const auto* command = completion_->getCommands().find(commandName);
    if (command == nullptr) {
        return {};
    }
    const std::string ownPrefix = commandPrefix(commandName);
    const std::string key = toKey(words[position - 1].value, ownPrefix);
    // Shared keys never reach the command's completer. One without an entry in the table, such as
    // any below "kelpforge.httpclient.", gets no proposals.
    if (isGlobalOption(key)) {
        return startingWith(completeSharedOption(key), prefix);
    }
    // The completer also receives the options already on the line, so its proposals can depend on
    // them. Its answer is filtered by the prefix here.
    return startingWith(command->completer->complete(toOptionMap(words, ownPrefix), key), prefix);
}

std::vector<CompletionGeneratorCommand::Arg>
CompletionGeneratorCommand::parseLine(const std::string& line) {
    const auto chars = characters(line);
    std::vector<Arg> words;
    std::string word;
    std::int64_t length = 0; // of `word`, in characters
    std::string_view quote;  // empty: none open
    bool escaped = false;
    for (std::size_t at = 0; at < chars.size(); ++at) {
        const std::string_view c = chars[at];
        const auto i = static_cast<std::int64_t>(at);
        // Comes before the other tests, so that an escaped quote, space or backslash is taken
        // literally.
        if (escaped) {
            word += c;
            ++length;
            escaped = false;
        } else if (c == quote || (quote.empty() && c == " ")) {
            // Nothing collected means no word, so several spaces in a row add no empty ones.
            if (length > 0) {
                words.push_back({word, i - length, c == " " ? i : i + 1});
            }
            word.clear();
            length = 0;
            quote = {};
        } else if (c == "\\") {
            escaped = true;
        } else if (c == "\"" || c == "'") {
            quote = c;
        } else {
            word += c;
            ++length;
        }
    }
    // The last word may end without a space or closing quote. In "kelpforge bui", n is 13 and
    // length 3, so start is 9; for a cursor at 13, complete() computes 13 - 9 - 1 = 3 typed
    // characters, "bui".
    if (length > 0) {
        const auto n = static_cast<std::int64_t>(chars.size());
        words.push_back({word, n - length - 1, n});
    }
    return words;
}

// Brings the spellings of an option to one key: for the prefix "kelpforge.build.", both
// "--kelpforge-build-dir" and "--dir" become "dir". A shared key lacks that prefix and keeps its
// full name.
std::string CompletionGeneratorCommand::toKey(const std::string& option,
                                              const std::string& commandPrefix) {
    std::string key = startsWith(option, "--") ? option.substr(2) : option;
    key = replaceAll(std::move(key), '-', '.');
    return startsWith(key, commandPrefix) ? key.substr(commandPrefix.size()) : key;
}

std::vector<std::string> CompletionGeneratorCommand::toPossibleKeys(const std::string& value) {
    // The leading "--" stays: as ".." the dotted form of a dashed option would match no name.
    const std::size_t kept = startsWith(value, "--") ? 2 : 0;
    // The value as typed, its dotted form and its dashed form: "--a.b-c" gives itself, "--a.b.c"
    // and "--a-b-c".
    return {value, value.substr(0, kept) + replaceAll(value.substr(kept), '-', '.'),
            replaceAll(value, '.', '-')};
}

bool CompletionGeneratorCommand::isGlobalOption(const std::string& key) {
    return startsWith(key, "kelpforge.maven.") || startsWith(key, "kelpforge.kube.") ||
           startsWith(key, "kelpforge.httpclient.");
}

std::vector<std::string> CompletionGeneratorCommand::completeSharedOption(const std::string& key) {
    for (const auto& [option, values] : sharedOptionValues()) {
        if (option == key) {
            return values;
        }
    }
    return {};
}

std::map<std::string, std::string>
CompletionGeneratorCommand::toOptionMap(const std::vector<Arg>& words,
                                        const std::string& commandPrefix) {
    std::map<std::string, std::string> options;
    // Starts behind the program and the command. An option takes the next word as its value, even
    // one that starts with "--"; an option at the end of the line is left out, and a repeated one
    // keeps its last value.
    for (std::size_t i = 2; i < words.size(); ++i) {
        if (startsWith(words[i].value, "--") && i + 1 < words.size()) {
            options[toKey(words[i].value, commandPrefix)] = words[i + 1].value;
            ++i;
        }
    }
    return options;
}

} // namespace kelpforge::core::command::impl
