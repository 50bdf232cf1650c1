/*
 * Turns command line arguments and the Argo CD parameter list into maps of configuration entries,
 * and prints argument lists with their values masked. An ordinary command line is checked for
 * parity, folded into pairs and then expanded into several spellings of each key, while shell
 * completion takes a short path that looks up three options. No state is kept between calls.
 * Errors that quote arguments go through the masking helpers, so a new message should do the same.
 */
#include "core/cli/Args.hpp"

#include "core/json/JsonProvider.hpp"
#include "core/util/Errors.hpp"

#include <algorithm>

namespace kelpforge::core::cli {
namespace {

using util::InvalidArgumentError;
using util::InvalidStateError;

std::string replaceAll(std::string text, char from, char to) {
    std::replace(text.begin(), text.end(), from, to);
    return text;
}

// A line feed or carriage return written as "\n" or "\r", so that an argument never starts a
// log line of its own.
std::string withoutLineBreaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

// An option name as typed; a value written into it ("--token=abc") is masked.
std::string shownName(std::string_view name) {
    size_t equals = name.find('=');
    if (equals == std::string_view::npos) {
        return withoutLineBreaks(name);
    }
    return withoutLineBreaks(name.substr(0, equals)) + "=***";
}

} // namespace

// Looks for the name as given before the dashed form: "comp.point" is searched as "--comp.point",
// then as "--comp-point". The first match in the list wins.
int Args::getArgIndex(const std::vector<std::string>& list, const std::string& name) {
    auto find = [&](const std::string& flag) {
        auto it = std::find(list.begin(), list.end(), flag);
        return it == list.end() ? -1 : static_cast<int>(it - list.begin());
    };
    int index = find("--" + name);
    return index >= 0 ? index : find("--" + replaceAll(name, '.', '-'));
}

std::map<std::string, std::string> Args::toProperties(const std::string& command,
                                                      const std::vector<std::string>& arguments) {
    std::map<std::string, std::string> result;
    // Completion returns before the parity check, since the line being completed may be half
    // typed. An option standing last, with no value after it, is left out of the result.
    if (command == "completion") {
        auto take = [&](const std::string& name, const std::string& key) {
            int index = getArgIndex(arguments, name);
            if (index >= 0 && index + 1 < static_cast<int>(arguments.size())) {
                result[key] = arguments[index + 1];
            }
        };
        take("comp.point", "comp.point");
        take("comp.line", "comp.line");
        auto it = std::find(arguments.begin(), arguments.end(), "--useLogger");
        if (it != arguments.end() && it + 1 != arguments.end()) {
            result["kelpforge.completion.useLogger"] = *(it + 1);
        }
        return result;
    }
    // The command word sits at index 0, so complete pairs make the size odd: "run --a 1" has 3
    // entries and passes, "run --a" has 2 and is refused. An empty list passes and gives an empty
    // map.
    if (!arguments.empty() && arguments.size() % 2 == 0) {
        throw InvalidArgumentError("Invalid argument parity, syntax is: <command> --<arg1> <value> "
                                   "--<arg2> <value> ..., got:\n" +
                                   shownList(arguments, " ", false));
    }
    // Pairs in order of first appearance; a repeated option keeps its last value.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t i = 1; i + 1 < arguments.size(); i += 2) {
        const std::string& option = arguments[i];
        std::string key = option.rfind("--", 0) == 0 ? option.substr(2) : option;
        // A repeat overwrites the value but keeps the first position: "--a 1 --b 2 --a 3" gives
        // a=3, then b=2. That position decides which of two colliding expansions wins below.
        auto existing =
            std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; });
        if (existing != pairs.end()) {
            existing->second = arguments[i + 1];
        } else {
            pairs.emplace_back(std::move(key), arguments[i + 1]);
        }
    }
    // Keys typed as such are put first, so they win over any expansion that names the same key.
    for (const auto& [key, value] : pairs) {
        result.emplace(key, value);
    }
    // emplace leaves an existing key alone, so this loop only fills gaps. With command
    // "add-alveolus", the pair type=web adds "kelpforge.add-alveolus.type" and
    // "kelpforge.add.alveolus.type" beside "type". A key already starting with "kelpforge." is not
    // qualified a second time.
    for (const auto& [key, value] : pairs) {
        if (key.find('-') != std::string::npos) {
            result.emplace(replaceAll(key, '-', '.'), value);
        }
        if (key.rfind("kelpforge.", 0) != 0) {
            std::string qualified = "kelpforge." + command + "." + key;
            result.emplace(qualified, value);
            if (qualified.find('-') != std::string::npos) {
                result.emplace(replaceAll(qualified, '-', '.'), value);
            }
        }
    }
    return result;
}

std::map<std::string, std::string> Args::argoCdParameters(const std::string& text) {
    json::Json document;
    try {
        document = json::JsonProvider().read(text);
    } catch (const util::InvalidArgumentError& e) {
        throw InvalidArgumentError("Invalid ARGOCD_APP_PARAMETERS: " + std::string(e.what()));
    }
    std::map<std::string, std::string> result;
    if (document.is_null()) {
        return result;
    }
    if (!document.is_array()) {
        throw InvalidArgumentError(
            "Invalid ARGOCD_APP_PARAMETERS: expected a JSON array of {name, string} objects");
    }
    for (size_t i = 0; i < document.size(); ++i) {
        const auto& element = document[i];
        // The tests run left to right: each member is read only after the element is known to be
        // an object that contains it. Members other than these two are ignored.
        if (!element.is_object() || !element.contains("name") || !element["name"].is_string() ||
            !element.contains("string") || !element["string"].is_string()) {
            throw InvalidArgumentError("Invalid ARGOCD_APP_PARAMETERS: element " +
                                       std::to_string(i) +
                                       " is not an object with string members 'name' and 'string'");
        }
        std::string name = element["name"].get<std::string>();
        std::string value = element["string"].get<std::string>();
        // emplace reports a name already present, and the whole list is then refused instead of
        // letting one value win silently.
        if (!result.emplace(name, value).second) {
            // Parameter values are often secrets: the message names the key only.
            throw InvalidStateError("Duplicate key " + withoutLineBreaks(name) +
                                    " (attempted merging values *** and ***)");
        }
    }
    return result;
}

std::string Args::shownList(const std::vector<std::string>& arguments, const std::string& separator,
                            bool brackets) {
    std::string out = brackets ? "[" : "";
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        // With ", " and brackets, the list {run, --a, x} is shown as "[run, --a, ***]". Only index
        // 0 may show a word without dashes.
        const std::string& argument = arguments[i];
        if (argument.rfind("--", 0) == 0) {
            out += shownName(argument);
        } else if (i == 0) {
            out += withoutLineBreaks(argument);
        } else {
            out += "***";
        }
    }
    if (brackets) {
        out += "]";
    }
    return out;
}

} // namespace kelpforge::core::cli
