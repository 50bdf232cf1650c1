// The texts of placeholder-extract, made from the recorded resolutions.
#include "core/command/impl/PlaceholderExtractorCommand.hpp"

#include "core/configuration/process/Properties.hpp"
#include "core/json/JsonProvider.hpp"
#include "core/json/Record.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <tuple>

namespace kelpforge::core::command::impl {

using event::OnPlaceholder;

namespace {

// Defaults of placeholders whose name starts with this prefix are treated as the inside of a JSON
// string; formatDefault unescapes them before showing them.
constexpr std::string_view kJsonInlineFile = "kelpforge-json-inline-file:";

// The pointer leads into the map, so it must not outlive `descriptions`. Null means that there is
// no entry, which callers keep apart from an entry with an empty text.
const std::string* descriptionOf(const PlaceholderExtractorCommand::Descriptions& descriptions,
                                 const std::string& name) {
    auto found = descriptions.find(name);
    return found == descriptions.end() ? nullptr : &found->second;
}

} // namespace

PlaceholderExtractorCommand::Descriptions
PlaceholderExtractorCommand::loadDescriptions(const std::string& locations) {
    Descriptions out;
    // The split comes first, so a path or a variable name cannot hold a comma, while the content
    // of an environment variable can, as it is parsed whole.
    for (const auto& raw : util::text::split(locations, ',')) {
        std::string piece = util::text::trimWhitespace(raw);
        if (piece.empty()) {
            continue;
        }
        try {
            std::map<std::string, std::string> loaded;
            if (piece.starts_with("env:")) {
                std::string variable = piece.substr(4);
                const char* value = std::getenv(variable.c_str());
                if (value == nullptr) {
                    throw util::IoError("the environment variable '" + variable + "' is not set");
                }
                loaded = configuration::Properties::parse(value);
            } else {
                std::error_code error;
                // The error-code overload does not throw: a path that cannot be examined counts as
                // absent and is skipped. An unset variable, in contrast, is an error.
                if (!std::filesystem::exists(piece, error)) {
                    continue;
                }
                loaded = configuration::Properties::readFile(piece);
            }
            for (auto& [key, value] : loaded) {
                out[key] = std::move(value);
            }
        } catch (const std::exception&) {
            // The unset variable and failures to read or parse end here, so the message names the
            // piece as it was configured and the first exception goes along as the cause.
            throw util::InvalidArgumentError("Can't read '" + piece + "'",
                                             std::current_exception());
        }
    }
    return out;
}

bool PlaceholderExtractorCommand::isIgnored(const std::vector<std::string>& ignored,
                                            const std::string& name) {
    // Just the last two characters are cut, so a dot before them stays in the stem: "service..*"
    // gives "service.", which matches "service.port" but not "services", while "a.*" gives "a" and
    // matches "ab" as well.
    return std::any_of(ignored.begin(), ignored.end(), [&](const std::string& entry) {
        return entry == name ||
               (entry.ends_with(".*") && name.starts_with(entry.substr(0, entry.size() - 2)));
    });
}

std::vector<PlaceholderExtractorCommand::Placeholder>
PlaceholderExtractorCommand::toPlaceholders(const std::vector<OnPlaceholder>& events) {
    // Collected in a pass of its own before anything is filtered, since a credential may be
    // resolved after an event whose name or default holds it. Empty values are left out because an
    // empty string is contained in every text.
    std::vector<std::string> secrets;
    for (const auto& event : events) {
        if (event.sensitive && event.resolvedValue && !event.resolvedValue->empty()) {
            secrets.push_back(*event.resolvedValue);
        }
    }
    // One entry per distinct resolution; sorted, so defaults come in a fixed order too.
    std::vector<OnPlaceholder> distinct;
    for (const auto& event : events) {
        if (event.sensitive || util::text::containsAny(event.name, secrets)) {
            continue;
        }
        if (std::find(distinct.begin(), distinct.end(), event) == distinct.end()) {
            distinct.push_back(event);
        }
    }
    auto key = [](const OnPlaceholder& e) {
        return std::tie(e.name, e.defaultValue, e.resolvedValue);
    };
    std::sort(distinct.begin(), distinct.end(),
              [&](const OnPlaceholder& a, const OnPlaceholder& b) { return key(a) < key(b); });
    std::vector<Placeholder> out;
    for (const auto& event : distinct) {
        // Sorting has put equal names side by side, so comparing with the last entry is enough to
        // merge them. The entry is made before its default is looked at, so a placeholder whose
        // default is withheld is still documented.
        if (out.empty() || out.back().name != event.name) {
            out.push_back(Placeholder{event.name, std::nullopt, {}});
        }
        if (event.defaultValue && !util::text::containsAny(*event.defaultValue, secrets)) {
            out.back().defaultValues.push_back(*event.defaultValue);
        }
    }
    for (auto& placeholder : out) {
        // Defaults "80" and "8080" for one name leave defaultValue empty and stay in
        // defaultValues, where sample and argocd pick them up.
        if (placeholder.defaultValues.size() == 1) {
            placeholder.defaultValue = placeholder.defaultValues.front();
        }
    }
    return out;
}

std::string PlaceholderExtractorCommand::sample(const std::vector<Placeholder>& placeholders,
                                                const Descriptions& descriptions) {
    std::vector<std::string> entries;
    for (const auto& placeholder : placeholders) {
        const std::string* description = descriptionOf(descriptions, placeholder.name);
        const std::string& shown = description != nullptr ? *description : placeholder.name;
        // A missing description falls back to the name, while a blank one drops the help line
        // altogether. The prefix is repeated after line breaks, so "a\nb" gives two HELP lines.
        std::string help =
            util::text::isBlank(shown)
                ? ""
                : "# HELP: " + util::text::replaceAll(shown, "\n", "\n# HELP: ") + "\n";
        std::string value;
        if (placeholder.defaultValue) {
            value = formatSampleDefault(*placeholder.defaultValue);
        } else {
            // Without a single default the alternatives are listed, as in "80 OR 8080"; with none
            // at all the value stays empty.
            std::vector<std::string> values;
            for (const auto& each : placeholder.defaultValues) {
                values.push_back(formatSampleDefault(each));
            }
            value = util::text::join(values, " OR ");
        }
        entries.push_back(help + "# " + placeholder.name + " = " + value);
    }
    return util::text::join(entries, "\n\n") + "\n";
}

std::string PlaceholderExtractorCommand::completion(const std::vector<Placeholder>& placeholders,
                                                    const Descriptions& descriptions) {
    std::vector<std::string> lines;
    for (const auto& placeholder : placeholders) {
        const std::string* description = descriptionOf(descriptions, placeholder.name);
        // Line breaks become spaces so that an entry keeps to one line. The name stands in for a
        // missing description, but an empty description stays empty.
        lines.push_back(placeholder.name + " = " +
                        util::text::replaceAll(
                            description != nullptr ? *description : placeholder.name, "\n", " "));
    }
    return util::text::join(lines, "\n") + "\n";
}

std::string PlaceholderExtractorCommand::formatDoc(const std::vector<Placeholder>& placeholders,
                                                   const Descriptions& descriptions,
                                                   std::vector<std::string>& missing) {
    std::vector<std::string> entries;
    for (const auto& placeholder : placeholders) {
        const std::string* description = descriptionOf(descriptions, placeholder.name);
        std::string part;
        if (description != nullptr) {
            part = "\n" + util::text::trimWhitespace(*description);
        } else {
            missing.push_back(placeholder.name);
        }
        // The star marks a placeholder without a single default, which includes one with several.
        // Name "port", description "The port" and default "80" give "`port`::", then "The port",
        // then "Default: `80`." on lines of their own; trimming the description keeps these lines
        // together.
        entries.push_back("`" + placeholder.name + "`" + (placeholder.defaultValue ? "" : "*") +
                          "::" + part + formatDefault(placeholder.name, placeholder.defaultValue));
    }
    // Sorts the whole vector, including names the caller had already put there.
    std::sort(missing.begin(), missing.end());
    return util::text::join(entries, "\n\n");
}

std::string PlaceholderExtractorCommand::formatDefault(const std::string& name,
                                                       const std::optional<std::string>& value) {
    if (!value) {
        return "\n";
    }
    bool jsonFile = name.starts_with(kJsonInlineFile);
    std::string shown;
    // Text with line breaks does not fit an inline literal and goes into a collapsible block.
    // Values of the JSON prefix go there even on one line, since unescaping may bring out line
    // breaks.
    if (value->find('\n') != std::string::npos || jsonFile) {
        shown = "\n[example%collapsible]\n====\n[source]\n----\n" +
                (jsonFile ? unescapeJson(*value) : *value) + "\n----\n====\n";
    } else {
        shown = "`" + *value + "`.";
    }
    return "\nDefault: " + shown + "\n";
}

std::string PlaceholderExtractorCommand::formatSampleDefault(const std::string& value) {
    // A backslash before the line break is how a properties file continues a value on the next
    // line.
    return util::text::replaceAll(value, "\n", "\\\n");
}

std::string PlaceholderExtractorCommand::unescapeJson(const std::string& value) {
    json::JsonProvider provider;
    // Adding quotes turns the value into a JSON string for the parser to decode, so a backslash
    // followed by n becomes a line break. The value must already be escaped: a bare quote or a raw
    // line break would make the text invalid JSON.
    return provider.read("\"" + value + "\"").get<std::string>();
}

std::string PlaceholderExtractorCommand::argocd(const std::vector<Placeholder>& placeholders,
                                                const Descriptions& descriptions) {
    // Created explicitly as an array, since a default-constructed value is null and would stay so
    // for an empty list.
    json::Json array = json::Json::array();
    for (const auto& placeholder : placeholders) {
        json::Json item = json::Json::object();
        item["name"] = placeholder.name;
        item["title"] = placeholder.name;
        item["required"] = false;
        // Several defaults share the one field, as in "80,8080"; without defaults it is an empty
        // string.
        item["string"] = placeholder.defaultValue
                             ? *placeholder.defaultValue
                             : util::text::join(placeholder.defaultValues, ",");
        if (const std::string* description = descriptionOf(descriptions, placeholder.name)) {
            item["tooltip"] = *description;
        }
        array.push_back(std::move(item));
    }
    return json::JsonProvider().write(array);
}

} // namespace kelpforge::core::command::impl
