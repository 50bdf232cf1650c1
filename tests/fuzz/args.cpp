// Command lines and ARGOCD_APP_PARAMETERS. The input is split at NUL bytes into the argument
// list (command name first) and also read whole as the Argo CD parameter text.
#include "FuzzSupport.hpp"

#include "core/cli/Args.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>

using kelpforge::core::cli::Args;
using kelpforge::fuzz::check;
using kelpforge::fuzz::refusesCleanly;

namespace {

// Needs at least one argument, as the first is read at once as the command name. A refusal leaves
// `entries` empty, so the loops over it then check nothing.
void commandLine(const std::vector<std::string>& arguments) {
    const std::string& command = arguments.front();
    std::map<std::string, std::string> entries;
    bool parsed = refusesCleanly([&] { entries = Args::toProperties(command, arguments); });
    std::string shown = Args::shownList(arguments, ", ", true);
    // Stands before every return, so refused command lines and completion mode are held to it too.
    check(shown.find_first_of("\r\n") == std::string::npos,
          "a line break reached the argument list of a message");
    std::set<std::string> values(arguments.begin(), arguments.end());
    for (const auto& [key, value] : entries) {
        check(values.count(value) == 1, "value '" + value + "' is not one of the arguments");
    }
    // Completion mode must accept any number of arguments, so it leaves before the parity rule.
    if (command == "completion") {
        check(parsed, "completion mode refused its arguments");
        for (const auto& [key, value] : entries) {
            check(key == "comp.point" || key == "comp.line" ||
                      key == "kelpforge.completion.useLogger",
                  "completion mode made key " + key);
        }
        return;
    }
    // The command name counts: "get --a 1" has three arguments and must parse, "get --a" has two
    // and must be refused.
    bool badParity = arguments.size() % 2 == 0;
    check(parsed != badParity, "parity decides whether the command line is refused");
    if (!parsed) {
        return;
    }
    // A key typed on the command line always carries the last value given for it.
    std::map<std::string, std::string> typed;
    for (size_t i = 1; i + 1 < arguments.size(); i += 2) {
        const std::string& option = arguments[i];
        // Only a leading "--" is cut, so "--a 1 a 2" gives the single key "a" with the value "2".
        typed[option.rfind("--", 0) == 0 ? option.substr(2) : option] = arguments[i + 1];
    }
    for (const auto& [key, value] : typed) {
        auto found = entries.find(key);
        check(found != entries.end() && found->second == value,
              "typed key '" + key + "' lost its value");
        // With "get --a 1" both "a" and "kelpforge.get.a" must exist. Only the presence of the
        // second is checked, as it may be typed too, with a value of its own.
        if (key.rfind("kelpforge.", 0) != 0) {
            check(entries.count("kelpforge." + command + "." + key) == 1,
                  "no qualified key for '" + key + "'");
        }
    }
}

void argoCd(const std::string& text) {
    std::map<std::string, std::string> entries;
    if (!refusesCleanly([&] { entries = Args::argoCdParameters(text); })) {
        return;
    }
    nlohmann::json again = nlohmann::json::array();
    for (const auto& [name, value] : entries) {
        again.push_back({{"name", name}, {"string", value}});
    }
    // Runs outside refusesCleanly, so a refusal of the rewritten text also ends as a crash.
    check(Args::argoCdParameters(again.dump()) == entries, "parameters differ once written back");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = kelpforge::fuzz::asText(data, size);
    // Empty input still splits into one empty string, which gives commandLine its first argument.
    commandLine(kelpforge::fuzz::split(text, '\0'));
    argoCd(std::string(text));
    return 0;
}
