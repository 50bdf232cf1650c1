#pragma once

#include <map>
#include <string>
#include <vector>

namespace kelpforge::core::cli {

// Turns "<command> --<option> <value> ..." into configuration entries.
class Args {
public:
    // Throws InvalidArgumentError on a parity violation. In completion mode only the three
    // completion options are read.
    static std::map<std::string, std::string>
    toProperties(const std::string& command, const std::vector<std::string>& arguments);

    // Position of "--<name>", else of "--<name with '.' as '-'>", else -1.
    static int getArgIndex(const std::vector<std::string>& list, const std::string& name);

    // Reads the Argo CD parameter list (a JSON array of {name, string}); "null" means none.
    // Throws InvalidArgumentError on malformed JSON, InvalidStateError on a duplicate name.
    static std::map<std::string, std::string> argoCdParameters(const std::string& json);

    // The argument list for messages, "[a, b, c]": the command word and every option name
    // (an argument starting with "--", up to any "=") as typed, every other argument as "***".
    // Values are masked by shape, not by name or position: secrets hide in values of any option
    // (inline kubeconfig, headers) and a missing value shifts the pairs. Line feeds and carriage
    // returns are written as "\n" and "\r".
    static std::string shownList(const std::vector<std::string>& arguments,
                                 const std::string& separator, bool brackets);
};

} // namespace kelpforge::core::cli
