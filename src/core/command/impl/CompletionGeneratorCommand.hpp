#pragma once

#include "core/command/Executable.hpp"
#include "core/command/Identified.hpp"
#include "core/configuration/Option.hpp"
#include "core/service/Lazy.hpp"
#include "logging/TavoroLogger.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::core::service {
class CompletionService;
}

namespace kelpforge::core::command::impl {

// Answers bash's programmable completion (`complete -C`): reads the line being edited and the
// cursor from COMP_LINE and COMP_POINT (or --comp.line and --comp.point) and prints the
// proposals for the word under the cursor, one per line. It reads only the completion model.
class CompletionGeneratorCommand : public Identified<CompletionGeneratorCommand, Executable> {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.command.impl.CompletionGeneratorCommand";

    static constexpr std::string_view kName = "completion";
    static constexpr std::string_view kDescription =
        "Execute bash completion. Should be setup in your ~/.bashrc or ~/.profile file to be "
        "active.\n"
        "// end of short description\n"
        "The result will be the list of proposal you can inject into COMPREPLY array.\n"
        "\n"
        "To set it up you can add this snippet to your .bashrc (assumes you uses the `kelpforge` "
        "linux binary and it is in your `$PATH` otherwise replace kelpforge by your own "
        "launching script):\n"
        "\n"
        "[source,bash]\n"
        "----\n"
        "complete -o default -o nospace -C \"kelpforge completion\" kelpforge\n"
        "----\n";

    // One word of the parsed line: its value without quotes and escaping backslashes, and the
    // character positions the cursor test uses (the word is under the cursor when
    // start < cursor <= end). Words are told apart by identity, not by value.
    struct Arg {
        std::string value;
        std::int64_t start;
        std::int64_t end;
    };

    explicit CompletionGeneratorCommand(service::Registry& registry);

    static const configuration::OptionTable<CompletionGeneratorCommand>& options();

    lang::Future<lang::Unit> execute() override;

    // The proposals for the word under `point` (a character index into `line`), in the order
    // they are printed. A failing completer's error propagates.
    std::vector<std::string> complete(const std::string& line, std::int64_t point) const;

    // Splits at blanks only, honouring single and double quotes and backslash escapes; positions
    // count characters (UTF-8 sequences), not bytes.
    static std::vector<Arg> parseLine(const std::string& line);
    // An option word as a key without "--", dashes as dots, without `commandPrefix`.
    static std::string toKey(const std::string& option, const std::string& commandPrefix);
    // The value as typed, with dashes as dots (after a leading "--") and with dots as dashes.
    static std::vector<std::string> toPossibleKeys(const std::string& value);
    static bool isGlobalOption(const std::string& key);
    // The fixed proposals for a shared option's value; none for a key without any.
    static std::vector<std::string> completeSharedOption(const std::string& key);
    // The "--option value" pairs typed after the command word, by key.
    static std::map<std::string, std::string> toOptionMap(const std::vector<Arg>& words,
                                                          const std::string& commandPrefix);

private:
    std::vector<std::string> optionNames(const std::vector<Arg>& words,
                                         const std::string& prefix) const;
    std::vector<std::string> optionValues(const std::vector<Arg>& words, std::size_t position,
                                          const std::string& prefix) const;

    service::Lazy<service::CompletionService> completion_;
    std::shared_ptr<logging::TavoroLogger> logger_;
    bool useLogger_ = false;
    std::string compLine_;
    std::int64_t compPoint_ = -1;
};

} // namespace kelpforge::core::command::impl
