// The chart side of the helm command: the spy's recordings and the files of the chart.
#include "core/command/impl/HelmCommand.hpp"

#include "core/configuration/Unset.hpp"
#include "core/configuration/process/Properties.hpp"
#include "core/io/OutputFiles.hpp"
#include "core/lang/Substitutor.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"
#include "core/util/Utf8.hpp"

#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>
#include <tuple>

namespace kelpforge::core::command::impl {

namespace fs = std::filesystem;
using event::OnPlaceholder;
using event::OnPrepareDescriptor;

namespace {

// Marks for the places where a Helm action opens and closes while the text is still being
// rewritten. They never hold two braces side by side, so the pass that escapes a literal "{{"
// leaves them alone. Finding kOpen inside a key tells that the key was built from another
// placeholder.
constexpr std::string_view kOpen = "@{@{@";
constexpr std::string_view kClose = "@}@}@";

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

// A name Go templates accept after a dot.
bool isIdentifier(const std::string& segment) {
    // Empty segments fail here too, so a name such as "a..b" takes the `index` form in
    // valuesExpression.
    if (segment.empty() || !(isAsciiLetter(segment[0]) || segment[0] == '_')) {
        return false;
    }
    return std::all_of(segment.begin(), segment.end(),
                       [](char c) { return isAsciiLetter(c) || isAsciiDigit(c) || c == '_'; });
}

// Plain scalars YAML 1.1 would read as something else than a string.
bool isReservedWord(const std::string& text) {
    // Matched in lower case, so "No" and "NO" count as well; written bare, a YAML 1.1 reader would
    // load them as false.
    static const std::set<std::string> words{"y",    "n",     "yes",  "no",  "on", "off",
                                             "true", "false", "null", "nil", "~"};
    return words.count(util::text::toLower(text)) != 0;
}

// A Go string literal, for the segments of an `index` expression.
std::string goQuoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // The unsigned copy keeps UTF-8 bytes from 0x80 up out of the control range: as a signed
        // char they would be negative and pass the < 0x20 test.
        auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (u < 0x20 || u == 0x7f) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", u);
                out += hex;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

// Splits at \n, \r and \r\n alike, so that generatePlaceholderDesc can put a "#" before each line;
// a break left inside would let the rest of the comment be read as YAML. "a\r\nb" gives two lines,
// and a final line break gives an empty last one.
std::vector<std::string> commentLines(const std::string& comment) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < comment.size(); ++i) {
        char c = comment[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
            if (c == '\r' && i + 1 < comment.size() && comment[i + 1] == '\n') {
                ++i;
            }
        } else {
            line += c;
        }
    }
    lines.push_back(line);
    return lines;
}

// Whether a level's text holds comment lines only.
bool onlyComments(const std::string& text) {
    for (const auto& line : util::text::split(text, '\n')) {
        std::string trimmed = util::text::trimWhitespace(line);
        if (!trimmed.empty() && trimmed[0] != '#') {
            return false;
        }
    }
    return true;
}

// Holds references into the event, so the key must not outlive it. A missing value sorts before
// any present one.
auto eventKey(const OnPlaceholder& event) {
    return std::tie(event.name, event.defaultValue, event.resolvedValue);
}

// The placeholders a Secret descriptor reads: whatever the configuration gives them (an Argo CD
// parameter, a -D setting) is a secret value, which a chart must not carry as a default.
std::set<std::string> placeholdersOfSecrets(const std::vector<OnPrepareDescriptor>& descriptors) {
    static const std::regex kSecretKind(
        R"re((^|\n)[ \t]*kind[ \t]*:[ \t]*["']?Secret["']?[ \t]*(\r?\n|$)|"kind"[ \t]*:[ \t]*"Secret")re");
    std::set<std::string> names;
    for (const auto& descriptor : descriptors) {
        // One Secret is enough for the whole descriptor: in a text with several documents, the
        // placeholders of the others count as secret too.
        if (!std::regex_search(descriptor.content, kSecretKind)) {
            continue;
        }
        // Every placeholder by its written text, nested ones too (a function of a placeholder is
        // announced as `kelpforge-base64:{{db.token}}`, and its value is as secret as the token).
        const std::string& text = descriptor.content;
        // A stack of open positions, so that each "}}" closes the nearest "{{". In
        // `{{kelpforge-base64:{{db.token}}}}` the first "}}" gives "db.token" and the second
        // "kelpforge-base64:{{db.token}}". An unclosed "{{" adds nothing.
        std::vector<size_t> opened;
        for (size_t at = 0; at + 1 < text.size(); ++at) {
            if (text.compare(at, 2, "{{") == 0) {
                opened.push_back(at);
                ++at;
            } else if (text.compare(at, 2, "}}") == 0 && !opened.empty()) {
                size_t open = opened.back();
                opened.pop_back();
                std::string inner = text.substr(open + 2, at - open - 2);
                size_t fallback = inner.find(":-");
                names.insert(util::text::trimWhitespace(
                    fallback == std::string::npos ? inner : inner.substr(0, fallback)));
                // Steps over the second brace; in "}}}}" the next match would otherwise start one
                // character early and cut the outer text short.
                ++at;
            }
        }
    }
    return names;
}

} // namespace

// ---- the spy

std::set<std::string> HelmCommand::HelmChartSpy::getIgnoredKeys() const {
    // Keys are kept per thread, so this answers for the calling thread and gives an empty set when
    // nothing was recorded on it. The copy stays valid once the lock is released.
    std::lock_guard guard(lock_);
    auto found = ignoredKeys_.find(std::this_thread::get_id());
    return found == ignoredKeys_.end() ? std::set<std::string>{} : found->second;
}

// Must run on the thread that recorded the keys. Thread ids can be reused after a thread ends, so
// keys left behind would hide placeholders of a later thread with the same id.
void HelmCommand::HelmChartSpy::clearIgnoredKeys() {
    std::lock_guard guard(lock_);
    ignoredKeys_.erase(std::this_thread::get_id());
}

std::vector<OnPlaceholder> HelmCommand::HelmChartSpy::getEvents() const {
    std::lock_guard guard(lock_);
    return events_;
}

std::vector<OnPrepareDescriptor> HelmCommand::HelmChartSpy::getDescriptors() const {
    std::lock_guard guard(lock_);
    return descriptors_;
}

void HelmCommand::HelmChartSpy::onDescriptor(const OnPrepareDescriptor& event) {
    if (!isActive()) {
        return;
    }
    std::lock_guard guard(lock_);
    descriptors_.push_back(event);
    // The descriptor's own placeholders add to those already hidden on this thread and stay hidden
    // until clearIgnoredKeys. They only affect events that onPlaceholder gets afterwards, so the
    // order of the two calls matters. doExport brings their values back from the recorded
    // descriptor where a template reads them.
    auto& keys = ignoredKeys_[std::this_thread::get_id()];
    for (const auto& entry : event.placeholders) {
        keys.insert(entry.first);
    }
}

void HelmCommand::HelmChartSpy::onPlaceholder(const OnPlaceholder& event) {
    if (!isActive()) {
        return;
    }
    std::lock_guard guard(lock_);
    auto keys = ignoredKeys_.find(std::this_thread::get_id());
    // Credentials are kept whatever is hidden: they tell which values hold one.
    if (!event.sensitive && keys != ignoredKeys_.end() && keys->second.count(event.name) != 0) {
        return;
    }
    events_.push_back(event);
}

// ---- the chart

void HelmCommand::doExport(const std::vector<Manifest::Alveolus>& alveoli) const {
    fs::path folder(output_);
    auto descriptors = spy_->getDescriptors();
    auto observed = spy_->getEvents();
    auto ofSecrets = placeholdersOfSecrets(descriptors);
    for (auto& event : observed) {
        // Marked before exportableEvents runs, since that is where sensitive events are left out
        // and their values searched for in the others.
        event.sensitive = event.sensitive || ofSecrets.count(event.name) != 0;
    }
    auto events = exportableEvents(observed);

    // Every value a template reads is in values.yaml: an alveolus's own placeholder values, and
    // an empty value (with a warning) where the export holds none, a secret's above all.
    std::set<std::string> read;
    for (const auto& descriptor : descriptors) {
        read.merge(templateKeys(descriptor.content));
    }
    std::set<std::string> known;
    for (const auto& event : events) {
        known.insert(event.name);
    }
    for (const auto& descriptor : descriptors) {
        for (const auto& [name, value] : descriptor.placeholders) {
            // A descriptor's own value joins when a template reads the name, no event covers it
            // and no Secret descriptor reads it. A value still holding "{{" is not final, so its
            // name can fall through to the missing ones below. As the name becomes known at once,
            // the first descriptor to give a value wins.
            if (read.count(name) != 0 && known.count(name) == 0 && ofSecrets.count(name) == 0 &&
                value.find("{{") == std::string::npos) {
                events.push_back(OnPlaceholder{name, value, value, false});
                known.insert(name);
            }
        }
    }
    std::vector<std::string> missing;
    for (const auto& name : read) {
        if (known.count(name) == 0) {
            // With neither a default nor a resolved value, this entry reaches valuesAtLevel as a
            // name that is read but has no value, and is written as an empty string under a note.
            events.push_back(OnPlaceholder{name, std::nullopt, std::nullopt, false});
            missing.push_back(name);
        }
    }
    std::set<std::string> names;
    for (const auto& event : events) {
        if (!segments(event.name).empty()) {
            names.insert(util::text::join(segments(event.name), "."));
        }
    }
    for (const auto& name : names) {
        // Searches for the name plus a dot rather than looking at the next name: among "db",
        // "db-x" and "db.host" the "-" sorts before the ".", so "db-x" stands between the two that
        // clash.
        auto longer = names.lower_bound(name + ".");
        if (longer != names.end() && longer->starts_with(name + ".")) {
            throw util::InvalidArgumentError(
                "The placeholders '" + name + "' and '" + *longer +
                "' can't both be values of a Helm chart: '" + name +
                "' would be a value and a map at once; rename one of them");
        }
    }

    // Everything is computed before the first file is touched, so bad names write nothing.
    std::vector<Template> templates;
    templates.reserve(descriptors.size());
    for (const auto& descriptor : descriptors) {
        templates.push_back(templateFor(descriptor));
    }
    Descriptions descriptions;
    std::error_code error;
    // This overload does not throw, so a path that can't be looked up counts as absent and the
    // chart is written without descriptions. A file that exists but can't be read fails the
    // export, with the cause attached.
    if (fs::exists(placeholderDescriptions_, error)) {
        try {
            descriptions = configuration::Properties::readFile(placeholderDescriptions_);
        } catch (const std::exception&) {
            throw util::InvalidStateError("Can't read '" + placeholderDescriptions_ + "'",
                                          std::current_exception());
        }
    }
    std::string chartName = chartName_;
    if (chartName == "auto") {
        // With one alveolus the chart takes its name, or "null" when it has none; with zero or
        // several the name is "alveolus".
        chartName = alveoli.size() == 1 ? alveoli.front().getName().value_or("null") : "alveolus";
    }
    std::string values = util::text::trimWhitespace(valuesFor(events, descriptions, read)) + "\n";
    for (const auto& name : missing) {
        log_->warning("The chart value '" + name +
                      "' is written empty: the export holds no value for it (a secret's value "
                      "is never exported), it must be supplied when the chart is installed");
    }

    io::OutputFolder chartFolder(folder);
    chartFolder.write("Chart.yaml", chart(chartName));
    chartFolder.write(".helmignore", helmIgnore());
    chartFolder.write("values.yaml", values);
    chartFolder.createFolder("templates");
    for (const auto& file : templates) {
        chartFolder.write(fs::path("templates") / file.file, file.content);
    }
}

std::string HelmCommand::chart(const std::string& name) const {
    std::string description = chartDescription_ != configuration::kUnset ? chartDescription_ : "-";
    std::string version = chartVersion_ != configuration::kUnset ? chartVersion_ : "1.0.0";
    std::string appVersion = chartAppVersion_ != configuration::kUnset ? chartAppVersion_ : "1.0.0";
    // Both versions are quoted whatever they hold: a bare 1.10 would be read as a number and lose
    // its final zero. Name and description are quoted only when yamlScalar finds that they need
    // it.
    return "apiVersion: v2\n"
           "type: application\n"
           "name: " +
           yamlScalar(name) + "\ndescription: " + yamlScalar(description) +
           "\nversion: " + yamlQuoted(dropSnapshotIfNeeded(version)) +
           "\nappVersion: " + yamlQuoted(dropSnapshotIfNeeded(appVersion)) + "\n";
}

std::string HelmCommand::helmIgnore() {
    return ".DS_Store\n.git/\n.gitignore\n.bzr/\n.bzrignore\n.hg/\n.hgignore\n.svn/\n*.swp\n"
           "*.bak\n*.tmp\n*.orig\n*~\n.project\n.idea/\n*.tmproj\n.vscode/\n";
}

std::string HelmCommand::dropSnapshotIfNeeded(const std::string& version) const {
    constexpr std::string_view kSnapshot = "-SNAPSHOT";
    // Only an ending counts: "1.2.0-SNAPSHOT" gives "1.2.0", while "1.2.0-SNAPSHOT-1" stays whole.
    if (dropSnapshot_ && version.ends_with(kSnapshot)) {
        return version.substr(0, version.size() - kSnapshot.size());
    }
    return version;
}

std::vector<OnPlaceholder> HelmCommand::exportableEvents(const std::vector<OnPlaceholder>& events) {
    // The secret values are gathered in a pass of their own, because a sensitive event may come
    // after a plain one that repeats its value.
    std::vector<std::string> secrets;
    for (const auto& event : events) {
        if (event.sensitive && event.resolvedValue && !event.resolvedValue->empty()) {
            secrets.push_back(*event.resolvedValue);
        }
    }
    std::vector<OnPlaceholder> out;
    for (const auto& event : events) {
        // A name that contains a secret value drops the whole event, as the name itself would be
        // written; a value that contains one is only cleared. With the secret "s3cr3t", a default
        // "user:s3cr3t" is reset while the name is still exported.
        if (event.sensitive || util::text::containsAny(event.name, secrets)) {
            continue;
        }
        OnPlaceholder clean = event;
        if (clean.resolvedValue && util::text::containsAny(*clean.resolvedValue, secrets)) {
            clean.resolvedValue.reset();
        }
        if (clean.defaultValue && util::text::containsAny(*clean.defaultValue, secrets)) {
            clean.defaultValue.reset();
        }
        out.push_back(std::move(clean));
    }
    std::stable_sort(out.begin(), out.end(), [](const OnPlaceholder& a, const OnPlaceholder& b) {
        return eventKey(a) < eventKey(b);
    });
    return out;
}

// Splits at dots and drops empty segments at the end only: "a.b" gives a and b, "a..b" keeps its
// empty middle, "a." gives a, and "." or "" gives no segment at all. Callers must be ready for
// that empty result.
std::vector<std::string> HelmCommand::segments(const std::string& name) {
    std::vector<std::string> out;
    size_t at = 0;
    while (true) {
        size_t dot = name.find('.', at);
        out.push_back(name.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
        if (dot == std::string::npos) {
            break;
        }
        at = dot + 1;
    }
    while (!out.empty() && out.back().empty()) {
        out.pop_back();
    }
    return out;
}

// Finds the names a template reads by running the substitution and noting each lookup; the
// replaced text is thrown away. Each lookup answers with the marks, by which an enclosing key is
// recognised: in `{{app.{{env}}}}` the name "env" is noted, while the outer one is known only at
// rendering and is skipped.
std::set<std::string> HelmCommand::templateKeys(const std::string& content) {
    std::set<std::string> keys;
    lang::Substitutor substitutor(lang::Substitutor::NameLookup(
        [&keys](const std::string& key) -> std::optional<std::string> {
            if (key.find(kOpen) == std::string::npos) {
                auto path = segments(key);
                if (!path.empty()) {
                    keys.insert(util::text::join(path, "."));
                }
            }
            return std::string(kOpen) + std::string(kClose);
        }));
    substitutor.replace(content);
    return keys;
}

std::string HelmCommand::valuesFor(const std::vector<OnPlaceholder>& events,
                                   const Descriptions& descriptions,
                                   const std::set<std::string>& read) {
    std::vector<Placeholder> entries;
    for (const auto& event : events) {
        Placeholder entry;
        entry.name = segments(event.name);
        if (entry.name.empty()) {
            continue; // "." and the like name no value
        }
        entry.placeholder = event;
        entry.read = read.count(util::text::join(entry.name, ".")) != 0;
        auto description = descriptions.find(event.name);
        entry.comment = description == descriptions.end() ? "" : description->second;
        // Entries that compare equal collapse into one. Two that stay under the same name make it
        // ambiguous in valuesAtLevel.
        if (std::find(entries.begin(), entries.end(), entry) == entries.end()) {
            entries.push_back(std::move(entry));
        }
    }
    // A name sorts before the longer names it prefixes, so a value and a group under the same
    // key always end as the ambiguous entry, never as a broken inner level.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Placeholder& a, const Placeholder& b) { return a.name < b.name; });
    return valuesAtLevel("", entries, descriptions);
}

// Writes one level of the YAML tree and calls itself for the levels below, each time with the
// first segment removed and two more spaces of indentation. "db.host" with the default "localhost"
// becomes `db:` here and `host: "localhost"` one level down.
std::string HelmCommand::valuesAtLevel(const std::string& indent,
                                       const std::vector<Placeholder>& placeholders,
                                       const Descriptions& descriptions) {
    std::map<std::string, std::vector<Placeholder>> groups;
    for (const auto& placeholder : placeholders) {
        if (!placeholder.name.empty()) {
            groups[placeholder.name.front()].push_back(placeholder);
        }
    }
    std::vector<std::string> values;
    std::vector<std::string> ambiguous;
    std::vector<std::string> nested;
    for (const auto& [segment, group] : groups) {
        // The shortest name of the group, thanks to the sort in valuesFor, so its length tells
        // whether the segment is itself a value.
        const Placeholder& first = group.front();
        if (first.name.size() == 1 && group.size() == 1) {
            auto value = findValue(first);
            std::string shown =
                value ? *value : yamlQuoted(first.placeholder.defaultValue.value_or(""));
            // Three outcomes: a value gives `key: "v"`; no value but a template that reads it
            // gives `key: ""` under the note, so that the key exists; no value and no reader gives
            // a commented `#key: ""`.
            std::string supply =
                !value && first.read
                    ? indent + "# must be supplied: the export holds no value for it\n"
                    : "";
            values.push_back(generatePlaceholderDesc(indent, first.comment) + supply + indent +
                             (value || first.read ? "" : "#") + yamlKey(segment) + ": " + shown);
        } else if (first.name.size() == 1) {
            // Reached when several entries share the segment and the first one ends there. No
            // single value can be picked, so the key is written as a comment, with the first
            // entry's value as a hint.
            ambiguous.push_back(generatePlaceholderDesc(indent, first.comment) + indent +
                                "# IMPORTANT: this is an available placeholder but it is not "
                                "used a single time so you can't globally configure it\n" +
                                indent + "# " + yamlKey(segment) + ": " +
                                findValue(first).value_or("null"));
        } else {
            std::vector<Placeholder> inner;
            for (const auto& placeholder : group) {
                if (placeholder.name.size() > 1) {
                    Placeholder shorter = placeholder;
                    shorter.name.erase(shorter.name.begin());
                    inner.push_back(std::move(shorter));
                }
            }
            std::string text = valuesAtLevel(indent + "  ", inner, descriptions);
            auto description = descriptions.find(segment);
            std::string body;
            if (util::text::isBlank(text)) {
                body = " {}";
            } else if (onlyComments(text)) {
                // Commented entries alone would leave the key null, and Helm fails on any
                // path through it; an empty map keeps the templates rendering.
                body = " {}\n" + text;
            } else {
                body = "\n" + text;
            }
            nested.push_back(generatePlaceholderDesc(indent, description == descriptions.end()
                                                                 ? ""
                                                                 : description->second) +
                             indent + yamlKey(segment) + ":" + body);
        }
    }
    std::vector<std::string> classes;
    // Plain values come first, then ambiguous ones, then nested maps; a class without entries is
    // skipped so that it adds no blank line.
    for (const auto* items : {&values, &ambiguous, &nested}) {
        std::string joined = util::text::join(*items, "\n");
        if (!util::text::isBlank(joined)) {
            classes.push_back(std::move(joined));
        }
    }
    return util::text::join(classes, "\n") + "\n";
}

std::optional<std::string> HelmCommand::findValue(const Placeholder& placeholder) {
    const auto& event = placeholder.placeholder;
    // The default goes before the value resolved in this run. Blank texts count as no value: a
    // default " " with a resolved "x" gives "x", quoted.
    if (event.defaultValue && !util::text::isBlank(*event.defaultValue)) {
        return yamlQuoted(*event.defaultValue);
    }
    if (event.resolvedValue && !util::text::isBlank(*event.resolvedValue)) {
        return yamlQuoted(*event.resolvedValue);
    }
    return std::nullopt;
}

std::string HelmCommand::generatePlaceholderDesc(const std::string& indent,
                                                 const std::string& comment) {
    if (util::text::isBlank(comment)) {
        return "";
    }
    return indent + "# " + util::text::join(commentLines(comment), "\n" + indent + "# ") + "\n";
}

namespace {

// A key built from nested placeholders: Helm cannot nest actions, so the name is computed.
std::string dynamicExpression(const std::string& key) {
    // `format` becomes the printf text and `arguments` the nested expressions, in the same order.
    // The key "app.@{@{@ .Values.env @}@}@.url" gives `index .Values (printf "app.%v.url"
    // (.Values.env))`. Literal "%" signs are doubled, or printf would take them for verbs.
    std::string format;
    std::string arguments;
    size_t at = 0;
    while (at < key.size()) {
        size_t open = key.find(kOpen, at);
        // The first close after an open is its own: a nested expression that was itself computed
        // has already lost its inner marks.
        size_t close = open == std::string::npos ? std::string::npos : key.find(kClose, open);
        if (close == std::string::npos) {
            format += util::text::replaceAll(key.substr(at), "%", "%%");
            break;
        }
        format += util::text::replaceAll(key.substr(at, open - at), "%", "%%") + "%v";
        arguments += " (" +
                     util::text::trimWhitespace(
                         key.substr(open + kOpen.size(), close - open - kOpen.size())) +
                     ")";
        at = close + kClose.size();
    }
    return "index .Values (printf " + goQuoted(format) + arguments + ")";
}

} // namespace

std::string HelmCommand::valuesExpression(const std::string& key) {
    if (key.find(kOpen) != std::string::npos) {
        return dynamicExpression(key);
    }
    auto path = segments(key);
    if (path.empty()) {
        // A key that is empty or made of dots alone has no segments; it is used whole, so that
        // `index` still gets an argument.
        path.push_back(key);
    }
    // Dotted access takes identifiers only: "db.host" gives `.Values.db.host`, while "my-app.port"
    // gives `index .Values "my-app" "port"`, as a dash can't be part of a field name in a Go
    // template.
    if (std::all_of(path.begin(), path.end(), isIdentifier)) {
        return ".Values." + util::text::join(path, ".");
    }
    std::string out = "index .Values";
    for (const auto& segment : path) {
        out += " " + goQuoted(segment);
    }
    return out;
}

// The order of the three steps matters: placeholders become marked expressions, the remaining "{{"
// are escaped, then the marks become real braces. Braces written at once would be escaped as well.
// `{{db.host}}` passes through `@{@{@ .Values.db.host @}@}@` and ends as `{{ .Values.db.host }}`.
std::string HelmCommand::templateContent(const std::string& content) {
    lang::Substitutor substitutor(
        lang::Substitutor::NameLookup([](const std::string& key) -> std::optional<std::string> {
            return std::string(kOpen) + " " + valuesExpression(key) + " " + std::string(kClose);
        }));
    // Braces left in the text (escaped ones, unclosed ones) are text for Helm too.
    std::string text = util::text::replaceAll(substitutor.replace(content), "{{", "{{ \"{{\" }}");
    // A "}}" left in the text needs no escape, since Go templates copy it as it is outside an
    // action.
    return util::text::replaceAll(util::text::replaceAll(text, kOpen, "{{"), kClose, "}}");
}

void HelmCommand::copyDescriptor(const std::string& content, const fs::path& target) {
    io::OutputFiles::write(target, templateContent(content));
}

HelmCommand::Template HelmCommand::templateFor(const OnPrepareDescriptor& descriptor) {
    std::string name = descriptor.alveolus + "." + stripExtension(descriptor.descriptor) + ".yaml";
    fs::path file(name);
    // An absolute path would replace the chart folder when joined to it, and ".." could climb out
    // of it. For the alveolus "app" and the descriptor "../../x.yaml" the name is
    // "app.../../x.yaml", refused for its second part. A ".." that would stay inside the folder is
    // refused as well.
    bool escapes =
        name.find('\0') != std::string::npos || file.is_absolute() ||
        std::any_of(file.begin(), file.end(), [](const fs::path& part) { return part == ".."; });
    if (escapes) {
        throw util::InvalidArgumentError("The descriptor '" + descriptor.descriptor +
                                         "' of the alveolus '" + descriptor.alveolus +
                                         "' would be written outside of the chart folder ('" +
                                         name + "')");
    }
    return {file, templateContent(descriptor.content)};
}

std::string HelmCommand::stripExtension(const std::string& name) {
    // Removes one extension at most and minds the case: "a.yaml.json" gives "a.yaml", while
    // "a.YAML" and "a.txt" stay whole.
    for (std::string_view extension : {".yaml", ".yml", ".json"}) {
        if (name.ends_with(extension)) {
            return name.substr(0, name.size() - extension.size());
        }
    }
    return name;
}

std::string HelmCommand::yamlQuoted(const std::string& raw) {
    std::string text = util::Utf8::sanitized(raw);
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        auto u = static_cast<unsigned char>(text[i]);
        // Here `continue` moves on to the next character of the loop, so an escaped one skips the
        // byte tests below, while `break` leads to them.
        switch (text[i]) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        default:
            break;
        }
        if (u < 0x20 || u == 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else if (u == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x85) {
            out += "\\N"; // next line, a line break for YAML
            ++i;
        } else if (u == 0xe2 && i + 2 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            // E2 80 A8 and E2 80 A9 are U+2028 and U+2029, the line and paragraph separators, for
            // which YAML has the escapes \L and \P. Two more bytes are skipped here and the loop
            // steps over the third.
            out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\L" : "\\P";
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out + "\"";
}

// Writes the text bare when it can be and quoted otherwise. "my app 1.0" stays bare; "1.0.0"
// starts with a digit, "yes" is reserved and "a: b" holds a colon, so these are quoted. So is a
// text ending in a space, which a bare scalar would lose.
std::string HelmCommand::yamlScalar(const std::string& text) {
    // Letters first and a small set of marks after them: such a text never reads as another
    // type, an indicator, a comment or a mapping.
    bool plain = !text.empty() && (isAsciiLetter(text[0]) || text[0] == '_') &&
                 !isReservedWord(text) && text.back() != ' ' &&
                 std::all_of(text.begin(), text.end(), [](char c) {
                     return isAsciiLetter(c) || isAsciiDigit(c) ||
                            std::string_view(" _-.,;()/+=@'").find(c) != std::string_view::npos;
                 });
    return plain ? text : yamlQuoted(text);
}

// Stricter than yamlScalar, with no spaces, dots or quotes allowed. "db-main" stays bare, while
// "8080", "on" and the empty segment are quoted and so remain string keys.
std::string HelmCommand::yamlKey(const std::string& segment) {
    bool plain = !segment.empty() && (isAsciiLetter(segment[0]) || segment[0] == '_') &&
                 !isReservedWord(segment) &&
                 std::all_of(segment.begin(), segment.end(), [](char c) {
                     return isAsciiLetter(c) || isAsciiDigit(c) || c == '_' || c == '-';
                 });
    return plain ? segment : yamlQuoted(segment);
}

} // namespace kelpforge::core::command::impl
