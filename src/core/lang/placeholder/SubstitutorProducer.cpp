/*
 * Resolves placeholder names to text. ProducedSubstitutor plugs the producer into the Substitutor
 * engine, whose lookup lands in doSubstitute: the name is matched against the table of functions,
 * and a name that no function takes is read as a configuration key. getOrDefault wraps that lookup
 * to decide whether a value is sensitive and then announces it through onPlaceholder. Three
 * thread-local variables carry context between nested calls: the downloaded bundle being
 * processed, the credentials resolved so far, and the files being expanded. Scopes that set or
 * grow them have to end on the same thread, in reverse order of their start.
 */
#include "core/lang/placeholder/SubstitutorProducer.hpp"

#include "core/configuration/Config.hpp"
#include "core/configuration/Conversions.hpp"
#include "core/configuration/process/ProcessSettings.hpp"
#include "core/event/OnPlaceholder.hpp"
#include "core/lang/ScheduledExecutor.hpp"
#include "core/lang/ThreadPool.hpp"
#include "core/lang/placeholder/PlaceholderFunctions.hpp"
#include "core/lang/placeholder/Scripts.hpp"
#include "core/util/Base64.hpp"
#include "core/util/BuiltinResources.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Utf8.hpp"
#include "logging/DateLayout.hpp"
#include "logging/TavoroLoggers.hpp"
#include "tools/codec/simple/SimpleCodec.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace kelpforge::core::lang::placeholder {
namespace fs = std::filesystem;
namespace {

// These keys are named constants so that the table and the code that cuts a name apart can share
// one spelling; clusterHost, for instance, relies on the exact sizes of the cluster prefix and
// suffix.
constexpr std::string_view kJsonFile = "kelpforge-json-inline-file:";
constexpr std::string_view kDecipher = "kelpforge-decipher:";
constexpr std::string_view kClusterPrefix = "kubeconfig.cluster.";
constexpr std::string_view kClusterSuffix = ".ip";
constexpr std::string_view kScript = "jsr223:";

// In seconds, used when a secret reference has 8 segments and so names no time-out of its own.
constexpr long long kDefaultSecretTimeout = 120;
// A deadline further out would overflow the clock; nobody waits a year for a secret.
constexpr long long kMaxSecretTimeout = 365LL * 24 * 3600;
// Attempts between two progress lines of the secret wait.
constexpr long kAttemptsPerProgressLine = 20;

// An indentation beyond this is a mistake (or an attack on memory), not a layout.
constexpr long long kMaxIndentation = 10000;

// Empty unless a DownloadedBundle scope is alive on this thread. Work handed to another thread
// does not carry the mark with it.
thread_local std::optional<std::string> downloadedBundleOfThread;

// What one top-level replace() on this thread has resolved of credentials: a later name that
// holds one of them (an outer function over a secret) is a secret too. Cleansed when it ends.
struct Secrets {
    // Counts the replace() calls now active on this thread. An inline JSON file calls replace()
    // again from inside a lookup, so the inner call ends at depth 1 and must not clear what the
    // outer one still compares against.
    int depth = 0;
    std::vector<std::string> values;

    // Looks for a stored credential anywhere in the text. Empty values are skipped because an
    // empty string is found in every text, which would mark each later placeholder as sensitive.
    bool within(std::string_view text) const {
        return std::any_of(values.begin(), values.end(), [&](const std::string& secret) {
            return !secret.empty() && text.find(secret) != std::string_view::npos;
        });
    }
    void clear() {
        for (auto& value : values) {
            // The bytes are overwritten before clear(), which only ends the strings' lifetime and
            // would leave their content in freed memory.
            OPENSSL_cleanse(value.data(), value.size());
        }
        values.clear();
    }
};
// Shared by all substitutors used on this thread, so a nested replace() on another engine sees the
// same credentials.
thread_local Secrets secretsOfThread;

// The files being expanded by entry 9 on this thread, to stop a file that includes itself.
thread_local std::vector<std::string> expandingFiles;

// The segments of a service-account secret reference ("kubernetes", namespace, "serviceaccount",
// account, "secrets", prefix, "data", key, [time-out, [indentation]]), or nothing.
std::optional<std::vector<std::string>> secretReference(std::string_view name, char separator) {
    std::vector<std::string> segments;
    size_t from = 0;
    while (true) {
        size_t end = name.find(separator, from);
        segments.emplace_back(name.substr(from, end == std::string_view::npos ? end : end - from));
        if (end == std::string_view::npos) {
            break;
        }
        from = end + 1;
    }
    // Trailing separators are dropped before the count, so a reference of 8 segments followed by
    // "//" still counts 8 and takes the default time-out.
    while (!segments.empty() && segments.back().empty()) {
        segments.pop_back();
    }
    if (segments.size() < 8 || segments.size() > 10 || segments[0] != "kubernetes" ||
        segments[2] != "serviceaccount" || segments[4] != "secrets" || segments[6] != "data") {
        return std::nullopt;
    }
    return segments;
}

// Expects a name that starts with the key, as the table's match ensures. The key is cut by length
// without a comparison, and a name shorter than the key makes substr throw std::out_of_range.
std::string argumentOf(const std::string& name, std::string_view key) {
    return name.substr(key.size());
}

std::string utf8Text(std::string bytes) {
    return util::Utf8::sanitized(bytes);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    if (in) {
        out << in.rdbuf();
    }
    // Only the input stream is checked. Copying an empty file sets the fail bit on the output
    // stream, not on this one, so an empty file gives an empty string rather than an error.
    if (!in || in.bad()) {
        throw util::InvalidStateError("Cannot read '" + path.string() + "'",
                                      std::make_exception_ptr(util::IoError(std::strerror(errno))));
    }
    return out.str();
}

// The path with links resolved (as far as it exists), or nothing when the path cannot be one.
std::optional<fs::path> resolved(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) {
        return std::nullopt;
    }
    // The weak form accepts a path whose last parts do not exist. The caller can therefore judge a
    // location before knowing whether there is a file behind it.
    fs::path canonical = fs::weakly_canonical(absolute, error);
    if (error) {
        return std::nullopt;
    }
    return canonical;
}

// A downloaded recipe reads files under the working directory only; links are resolved first.
void checkUnderWorkingDirectory(const std::string& name, const std::string& location) {
    // The system calls would stop at the NUL and read another file than the one named.
    if (location.find('\0') != std::string::npos) {
        throw util::InvalidArgumentError("The path of the placeholder '" + name +
                                         "' holds a NUL character");
    }
    // The NUL check above applies to everyone; the limit to the working directory applies only
    // while a downloaded bundle is marked on this thread.
    const auto& bundle = PlaceholderOrigin::downloadedBundle();
    if (!bundle || location.empty()) {
        return;
    }
    std::error_code error;
    auto base = resolved(fs::current_path(error));
    auto target = resolved(location);
    bool inside = false;
    if (!error && base && target) {
        // With the base /work, the target /work/a/b gives "a/b" and /work itself gives ".", both
        // inside; /etc/x gives "../etc/x", whose first component is "..", so it is outside.
        // Comparing components instead of text keeps /workshop from passing as /work. If either
        // path cannot be resolved, inside stays false and the read is refused.
        auto relative = target->lexically_relative(*base);
        inside = !relative.empty() && *relative.begin() != "..";
    }
    if (!inside) {
        throw util::InvalidArgumentError("The placeholder '" + name +
                                         "' of the downloaded bundle '" + *bundle +
                                         "' may only read files under the working directory");
    }
}

// Marks a file as being expanded for as long as the object lives. The key is the resolved path, so
// two spellings of one file count as the same; the raw location stands in when it cannot be
// resolved.
struct ExpandingFile {
    explicit ExpandingFile(const std::string& location) {
        auto canonical =
            location.find('\0') == std::string::npos ? resolved(location) : std::nullopt;
        key = canonical ? canonical->string() : location;
        // The throw comes before the push. A constructor that throws runs no destructor, so the
        // list stays balanced and the outer file's entry is not popped by mistake.
        if (std::find(expandingFiles.begin(), expandingFiles.end(), key) != expandingFiles.end()) {
            throw util::InvalidStateError("The file '" + location +
                                          "' includes itself through kelpforge-json-inline-file:");
        }
        expandingFiles.push_back(key);
    }
    ~ExpandingFile() { expandingFiles.pop_back(); }
    ExpandingFile(const ExpandingFile&) = delete;
    ExpandingFile& operator=(const ExpandingFile&) = delete;
    std::string key;
};

std::string folderJson(const std::string& name, const std::string& location) {
    std::string folder = location;
    std::optional<std::string> pattern;
    size_t star = location.rfind("/*");
    if (star != std::string::npos) {
        folder = location.substr(0, star);
        pattern = location.substr(star + 1);
    }
    checkUnderWorkingDirectory(name, folder);
    std::vector<fs::directory_entry> entries;
    try {
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (!pattern ||
                PlaceholderFunctions::globMatches(*pattern, entry.path().filename().string())) {
                entries.push_back(entry);
            }
        }
    } catch (const fs::filesystem_error& e) {
        throw util::InvalidStateError("Cannot list the folder '" + folder + "'",
                                      std::make_exception_ptr(util::IoError(e.what())));
    }
    // The directory iterator gives entries in an unspecified order. Sorting by file name makes the
    // same folder produce the same text on each run.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename().string() < b.path().filename().string();
    });
    std::string out = "{";
    for (const auto& entry : entries) {
        std::string file = entry.path().filename().string();
        std::error_code error;
        // A subfolder that passes the pattern is an error and is neither skipped nor entered, so
        // one unexpected entry fails the whole placeholder.
        if (entry.is_directory(error)) {
            throw util::InvalidStateError("Cannot read '" + entry.path().string() + "'",
                                          std::make_exception_ptr(util::IoError("Is a directory")));
        }
        std::string content = readFile(entry.path());
        // Stricter than file(), which sanitizes its bytes: here content that is not UTF-8 is
        // refused instead of being altered.
        if (!util::Utf8::isValid(content)) {
            throw util::InvalidStateError("Cannot read '" + entry.path().string() + "'",
                                          std::make_exception_ptr(util::IoError("Not UTF-8 text")));
        }
        std::string key;
        // Four underscores in a file name stand for a slash in the key, which a file name cannot
        // hold: "app____name" becomes "app/name". The scan goes left to right, so five underscores
        // give a slash followed by one underscore.
        for (size_t at = 0; at < file.size();) {
            if (file.compare(at, 4, "____") == 0) {
                key += '/';
                at += 4;
            } else {
                key += file[at++];
            }
        }
        // A size of 1 means that only the opening brace has been written, so the first pair gets
        // no comma before it.
        if (out.size() > 1) {
            out += ',';
        }
        out += '"' + PlaceholderFunctions::jsonString(key) + "\":\"" +
               PlaceholderFunctions::jsonString(content) + '"';
    }
    return out + "}";
}

logging::CivilTime machineZone(std::chrono::system_clock::time_point instant) {
    return logging::DateTimes::local(instant);
}

} // namespace

// Marks this thread as working for a downloaded bundle until the object is destroyed. The earlier
// mark is kept in the object, so scopes can nest, and the destructor puts it back even when an
// exception ends the scope.
PlaceholderOrigin::DownloadedBundle::DownloadedBundle(std::string bundle)
    : previous_(std::move(downloadedBundleOfThread)) {
    downloadedBundleOfThread = std::move(bundle);
}

PlaceholderOrigin::DownloadedBundle::~DownloadedBundle() {
    downloadedBundleOfThread = std::move(previous_);
}

// The reference is to this thread's own variable and not a copy, so its content changes when a
// DownloadedBundle scope starts or ends.
const std::optional<std::string>& PlaceholderOrigin::downloadedBundle() {
    return downloadedBundleOfThread;
}

class SubstitutorProducer::ProducedSubstitutor : public Substitutor {
public:
    // The lookup captures this before producer_ is set, which holds as long as the base class does
    // not call it during construction. The object must also stay at its address, hence the
    // construction in place by make_shared.
    explicit ProducedSubstitutor(const SubstitutorProducer& producer)
        : Substitutor(Lookup([this](const std::string& name, const std::optional<std::string>&) {
                          return producer_.doSubstitute(*this, name);
                      }),
                      // The process setting, not the layered configuration: the bound guards the
                      // lookups.
                      parseMaxIterations(configuration::ProcessSettings::get(kMaxIterationsKey))),
          producer_(producer) {}

    using Substitutor::replace;
    std::string replace(const std::string& text) const override {
        auto& secrets = secretsOfThread;
        ++secrets.depth;
        // The count goes down in a destructor so that an exception thrown by a lookup also leaves
        // the depth right and, at the outermost call, wipes the credentials.
        struct Leave {
            Secrets& secrets;
            ~Leave() {
                if (--secrets.depth == 0) {
                    secrets.clear();
                }
            }
        } leave{secrets};
        return Substitutor::replace(text);
    }

    std::optional<std::string>
    getOrDefault(const std::string& name,
                 const std::optional<std::string>& defaultValue) const override {
        auto& secrets = secretsOfThread;
        // If an inner decipher placeholder gave "abc", the outer name arrives as
        // "kelpforge-uppercase:abc". It holds a stored secret, so its result "ABC" is treated as
        // sensitive too, although the upper-case function is not marked so in the table.
        bool sensitive = isCredentialFunction(name) || secrets.within(name);
        // A placeholder written inside a credential function counts as well: the one that supplies
        // the master key of kelpforge-decipher: is a plain setting by name, but its value is a
        // credential.
        for (const auto& group : enclosingGroups()) {
            sensitive = sensitive || isCredentialFunction(group) || secrets.within(group);
        }
        auto value = Substitutor::getOrDefault(name, defaultValue);
        // Stored only inside a replace(), because the end of the outermost replace() is what
        // clears the list. A value kept from a direct call would stay in the thread's memory.
        if (sensitive && value && secrets.depth > 0) {
            secrets.values.push_back(*value);
        }
        // Announced and logged by its written name: a nested placeholder's value is no name. The
        // default stays the one resolved: the exports judge it by the values it holds.
        const Written* written = Substitutor::written();
        producer_.onPlaceholder(written != nullptr ? written->name : name, defaultValue, value,
                                sensitive);
        return value;
    }

private:
    // Not owned. A substitutor handed out as a shared pointer does not keep the producer alive, so
    // the producer has to outlive it.
    const SubstitutorProducer& producer_;
};

// The wiring for normal use, with the system clock and the machine's time zone. The other
// constructor takes both as parameters, which allows a fixed time and zone.
SubstitutorProducer::SubstitutorProducer(service::Registry& registry)
    : SubstitutorProducer(
          Collaborators(registry), [] { return std::chrono::system_clock::now(); }, machineZone) {}

SubstitutorProducer::SubstitutorProducer(Collaborators collaborators, Clock clock, Zone zone)
    : collaborators_(collaborators), clock_(std::move(clock)), zone_(std::move(zone)),
      logger_(logging::TavoroLoggers::getLogger(kClassName)) {}

std::shared_ptr<Substitutor> SubstitutorProducer::substitutor() {
    // The engine's lookup refers to the engine itself, fixed before it is handed out.
    return std::make_shared<ProducedSubstitutor>(*this);
}

// Tells from a setting's name alone whether it may hold a credential. "ARGOCD_AUTH_TOKEN" is read
// as "argocd.auth.token" and matches "token". The words match anywhere in the key, while the
// connection settings must equal it entirely: "kubeconfig" matches, "kubeconfig.path" does not.
bool SubstitutorProducer::isCredentialSetting(std::string_view name) {
    // The key as the environment mapping sees it: lower case, every other character a dot.
    std::string key;
    key.reserve(name.size());
    for (char c : name) {
        key += std::isalnum(static_cast<unsigned char>(c)) != 0
                   ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                   : '.';
    }
    static constexpr std::array<std::string_view, 6> kWords{"token",  "password",   "passwd",
                                                            "secret", "credential", "key"};
    // The cluster connection's own: a kubeconfig (a path, or inline text with its tokens), the
    // proxy's user, and the Argo CD parameters, where any option may be passed.
    static constexpr std::array<std::string_view, 3> kConnection{
        "kubeconfig", "kelpforge.kube.proxy.username", "argocd.app.parameters"};
    return std::any_of(
               kWords.begin(), kWords.end(),
               [&](std::string_view word) { return key.find(word) != std::string::npos; }) ||
           std::find(kConnection.begin(), kConnection.end(), key) != kConnection.end();
}

bool SubstitutorProducer::isCredentialFunction(std::string_view name) {
    const Function* function = functionFor(name);
    return function != nullptr && function->sensitive;
}

// Decides by the name's form whether this function handles it. A name that looks similar but fails
// the test is not an error here; it goes on to the configuration lookup in doSubstitute.
bool SubstitutorProducer::Function::takes(std::string_view name) const {
    switch (match) {
    case Match::Equal:
        return name == key;
    case Match::StartsWith:
        return name.starts_with(key);
    case Match::ClusterHost:
        // The size test keeps prefix and suffix from sharing a dot. "kubeconfig.cluster.ip" has 21
        // characters, starts with the 19-character prefix and ends with the 3-character suffix,
        // but 21 is less than 22. Without the test, clusterHost would compute a negative length
        // that wraps around.
        return name.size() >= key.size() + kClusterSuffix.size() && name.starts_with(key) &&
               name.ends_with(kClusterSuffix);
    case Match::SecretReference:
        // The key's last character doubles as the separator: "kubernetes." splits at dots and
        // "kubernetes/" at slashes.
        return name.starts_with(key) && secretReference(name, key.back());
    }
    return false;
}

std::span<const SubstitutorProducer::Function> SubstitutorProducer::functions() {
    using P = SubstitutorProducer;
    using enum Match;
    // Each row holds the key, how it is matched, the method that resolves it, and whether its
    // value is sensitive. The first match wins, and the closing colon keeps "kelpforge-strip:"
    // from taking "kelpforge-strip-leading:". A new row needs the array size raised with it; a
    // size larger than the number of rows would leave empty entries. Static storage keeps the
    // returned span and the pointers from functionFor valid.
    static constexpr std::array<Function, 29> kFunctions{{
        {"kelpforge-kubernetes-namespace", Equal, &P::kubernetesNamespace, false},
        {"kelpforge-directory-json-key-value-pairs-content:", StartsWith, &P::folderContent, false},
        {"kelpforge-directory-json-key-value-pairs:", StartsWith, &P::folder, false},
        {"kelpforge-inline-file:", StartsWith, &P::inlineFile, false},
        {"kelpforge-inlined-file:", StartsWith, &P::inlinedFile, false},
        {"kelpforge-base64-file:", StartsWith, &P::base64File, false},
        {"kelpforge-base64:", StartsWith, &P::base64, false},
        {"kelpforge-quote-escaped-inline-file:", StartsWith, &P::quoteEscapedFile, false},
        {kJsonFile, StartsWith, &P::jsonFile, false},
        {"kelpforge-json-string:", StartsWith, &P::jsonString, false},
        {"kelpforge-indent:", StartsWith, &P::indented, false},
        {"kelpforge-strip:", StartsWith, &P::strip, false},
        {"kelpforge-digest:", StartsWith, &P::digest, false},
        {kDecipher, StartsWith, &P::decipher, true},
        {"kelpforge-uppercase:", StartsWith, &P::upperCase, false},
        {"kelpforge-lowercase:", StartsWith, &P::lowerCase, false},
        {"kelpforge-strip-leading:", StartsWith, &P::stripLeading, false},
        {"kelpforge-strip-trailing:", StartsWith, &P::stripTrailing, false},
        {"kelpforge-maven-server-username:", StartsWith, &P::mavenUsername, true},
        {"kelpforge-maven-server-password:", StartsWith, &P::mavenPassword, true},
        {kClusterPrefix, ClusterHost, &P::clusterHost, false},
        {"timestamp", Equal, &P::timestamp, false},
        {"timestampSec", Equal, &P::timestampSeconds, false},
        {"now", Equal, &P::now, false},
        {"nowUTC", Equal, &P::nowUtc, false},
        {"date:", StartsWith, &P::date, false},
        {kScript, StartsWith, &P::script, false},
        {"kubernetes.", SecretReference, &P::secretByDots, true},
        {"kubernetes/", SecretReference, &P::secretBySlashes, true},
    }};
    return kFunctions;
}

const SubstitutorProducer::Function* SubstitutorProducer::functionFor(std::string_view name) {
    for (const auto& function : functions()) {
        if (function.takes(name)) {
            return &function;
        }
    }
    return nullptr;
}

void SubstitutorProducer::onPlaceholder(const std::string& name,
                                        const std::optional<std::string>& defaultValue,
                                        const std::optional<std::string>& value,
                                        bool sensitive) const {
    logger_->finest([&] {
        if (!sensitive) {
            // The size, not the value: configuration values come from Argo CD parameters, the
            // environment and -D settings, where passwords are passed too.
            return "Resolved '" + name + "' " +
                   (value ? "(" + std::to_string(value->size()) + " bytes)" : "to null");
        }
        // The function's key tells what was resolved; its argument may hold the secret.
        size_t colon = name.find(':');
        // "kelpforge-decipher:k,v" is shown as its key followed by the mask. A secret reference
        // without a colon is masked as a whole, since there is no key to cut off.
        std::string shown = colon == std::string::npos
                                ? std::string(kMask)
                                : name.substr(0, colon + 1) + std::string(kMask);
        return "Resolved '" + shown + "' to '" + std::string(kMask) + "'";
    });
    // The event carries the value itself together with the sensitive flag, so a listener that
    // prints or exports values has to look at the flag.
    collaborators_.events.fire(event::OnPlaceholder{name, defaultValue, value, sensitive});
}

// Looks for a file first and for a built-in resource of that name second, so a local file takes
// precedence. A file that exists but cannot be read throws and does not fall back to the built-in
// one. Nothing is returned when neither exists, which the script function uses to tell a location
// from inline code.
std::optional<std::string> SubstitutorProducer::readResource(const std::string& name,
                                                             std::string_view key) {
    std::string location = argumentOf(name, key);
    checkUnderWorkingDirectory(name, location);
    std::error_code error;
    if (!location.empty() && fs::exists(location, error)) {
        return readFile(location);
    }
    if (auto builtin = util::BuiltinResources::find(location)) {
        return std::string(*builtin);
    }
    return std::nullopt;
}

// Splits at "\n", "\r" or "\r\n" and joins with "\n". A final line break is lost and empty lines
// are indented too: with two spaces, "a\r\nb\n" becomes "  a\n  b". When the first line is left
// alone, the result is also stripped at both ends.
std::string SubstitutorProducer::indent(std::string_view text, std::string_view indentation,
                                        bool indentFirstLine) {
    std::vector<std::string_view> lines;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find_first_of("\r\n", from);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(from));
            break;
        }
        lines.push_back(text.substr(from, end - from));
        // A "\r\n" pair is stepped over as one break; counted as two it would add an empty line
        // after each line.
        from = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            out += '\n';
        }
        if (i > 0 || indentFirstLine) {
            out += indentation;
        }
        out += lines[i];
    }
    if (!indentFirstLine) {
        return PlaceholderFunctions::strip(out, true, true);
    }
    return out;
}

std::optional<std::string> SubstitutorProducer::doDecipher(const std::string& name) const {
    // Accepts the argument with or without the function's key in front.
    std::string argument = name.starts_with(kDecipher) ? argumentOf(name, kDecipher) : name;
    // The last comma separates the two parts, so the master key may itself contain commas while
    // the ciphered value may not.
    size_t comma = argument.rfind(',');
    if (comma == std::string::npos) {
        throw util::InvalidArgumentError(
            "Usage: {{kelpforge-decipher:$masterKeyPlaceholder,$cipheredValue}}");
    }
    tools::codec::simple::SimpleCodec codec(
        tools::codec::simple::SimpleCodecConfiguration(argument.substr(0, comma)));
    // Wipes the master key's bytes in this buffer once the codec has been configured. Only the
    // part before the comma is wiped, because the ciphered value after it is read next.
    OPENSSL_cleanse(argument.data(), comma);
    return codec.decrypt(
        PlaceholderFunctions::strip(std::string_view(argument).substr(comma + 1), true, true));
}

std::optional<std::string> SubstitutorProducer::file(const std::string& name,
                                                     std::string_view key) const {
    auto bytes = readResource(name, key);
    if (!bytes) {
        return std::nullopt;
    }
    return utf8Text(std::move(*bytes));
}

// The refusal for downloaded bundles comes before the client is touched, so a bundle gets the same
// answer whether or not a Maven client is available.
std::optional<MavenServers::Credentials>
SubstitutorProducer::mavenServer(const std::string& name, std::string_view key) const {
    if (const auto& bundle = PlaceholderOrigin::downloadedBundle()) {
        throw util::InvalidArgumentError("The placeholder '" + name +
                                         "' of the downloaded bundle '" + *bundle +
                                         "' may not read Maven server credentials");
    }
    if (!collaborators_.mavenServers.available()) {
        throw util::InvalidStateError("No Maven client to resolve '" + name + "'");
    }
    return collaborators_.mavenServers->findServer(argumentOf(name, key));
}

// Functions take precedence over settings, so a configuration key spelled like a function cannot
// be reached here. The credential check below concerns plain settings; functions that refuse
// downloaded bundles do so in their own methods.
std::optional<std::string> SubstitutorProducer::doSubstitute(const Substitutor& self,
                                                             const std::string& name) const {
    if (const Function* function = functionFor(name)) {
        return (this->*function->resolve)(self, name, function->key);
    }
    if (const auto& bundle = PlaceholderOrigin::downloadedBundle();
        bundle && isCredentialSetting(name)) {
        throw util::InvalidArgumentError("The placeholder '" + name +
                                         "' of the downloaded bundle '" + *bundle +
                                         "' may not read a credential setting");
    }
    return collaborators_.config->getValue(name);
}

void SubstitutorProducer::refuseSecretsToDownloadedBundles(const std::string& name) {
    if (const auto& bundle = PlaceholderOrigin::downloadedBundle()) {
        throw util::InvalidArgumentError("The placeholder '" + name +
                                         "' of the downloaded bundle '" + *bundle +
                                         "' may not read the cluster's Secrets");
    }
}

std::optional<std::string> SubstitutorProducer::kubernetesNamespace(Self, Name name, Key) const {
    return cluster(name)->kubernetesNamespace();
}

std::optional<std::string> SubstitutorProducer::folderContent(Self, Name name, Key key) const {
    std::string object = folderJson(name, argumentOf(name, key));
    std::string stripped = PlaceholderFunctions::strip(object, true, true);
    // Removes the outer braces so that the pairs can be placed in a larger object: {"a":"1"}
    // becomes "a":"1", and the "{}" of an empty folder becomes an empty string.
    return stripped.size() < 2 ? std::string() : stripped.substr(1, stripped.size() - 2);
}

std::optional<std::string> SubstitutorProducer::folder(Self, Name name, Key key) const {
    return folderJson(name, argumentOf(name, key));
}

std::optional<std::string> SubstitutorProducer::inlineFile(Self, Name name, Key key) const {
    return file(name, key);
}

std::optional<std::string> SubstitutorProducer::inlinedFile(Self, Name name, Key key) const {
    auto text = file(name, key);
    if (text) {
        // Each line break becomes one space, a final one included: "a\nb\n" gives "a b ".
        std::replace(text->begin(), text->end(), '\n', ' ');
    }
    return text;
}

std::optional<std::string> SubstitutorProducer::base64File(Self, Name name, Key key) const {
    // Reads the raw bytes and not file(), whose UTF-8 sanitizing could change binary content
    // before it is encoded.
    auto bytes = readResource(name, key);
    return bytes ? std::optional(util::Base64::encode(*bytes)) : std::nullopt;
}

std::optional<std::string> SubstitutorProducer::base64(Self, Name name, Key key) const {
    return util::Base64::encode(argumentOf(name, key));
}

std::optional<std::string> SubstitutorProducer::quoteEscapedFile(Self, Name name, Key key) const {
    auto text = file(name, key);
    return text ? std::optional(PlaceholderFunctions::quoteEscaped(*text)) : std::nullopt;
}

std::optional<std::string> SubstitutorProducer::jsonFile(Self self, Name name, Key key) const {
    auto text = file(name, key);
    if (!text) {
        return std::nullopt;
    }
    // The guard must be a named variable that lives until the return value is complete: a nested
    // reference to the same file is met inside self.replace(). The text is expanded first and
    // escaped afterwards, so resolved values are escaped along with it.
    ExpandingFile guard(argumentOf(name, key));
    return PlaceholderFunctions::jsonString(self.replace(*text));
}

std::optional<std::string> SubstitutorProducer::jsonString(Self, Name name, Key key) const {
    return PlaceholderFunctions::jsonString(argumentOf(name, key));
}

// Expects "count:text" and splits at the first colon, so the text may contain more of them: "2:a:
// b\nc" gives "  a: b\n  c". Without that colon the whole name comes back unchanged. A negative
// count is treated as 0.
std::optional<std::string> SubstitutorProducer::indented(Self, Name name, Key key) const {
    std::string argument = argumentOf(name, key);
    size_t colon = argument.find(':');
    if (colon == std::string::npos) {
        return name;
    }
    long long count = PlaceholderFunctions::parseCount(argument.substr(0, colon));
    if (count > kMaxIndentation) {
        throw util::InvalidArgumentError("An indentation of " + std::to_string(count) +
                                         " spaces is more than " + std::to_string(kMaxIndentation));
    }
    return indent(std::string_view(argument).substr(colon + 1),
                  std::string(count > 0 ? static_cast<size_t>(count) : 0, ' '), true);
}

std::optional<std::string> SubstitutorProducer::strip(Self, Name name, Key key) const {
    return PlaceholderFunctions::strip(argumentOf(name, key), true, true);
}

std::optional<std::string> SubstitutorProducer::digest(Self, Name name, Key key) const {
    return PlaceholderFunctions::digest(argumentOf(name, key));
}

std::optional<std::string> SubstitutorProducer::decipher(Self, Name name, Key) const {
    return doDecipher(name);
}

std::optional<std::string> SubstitutorProducer::upperCase(Self, Name name, Key key) const {
    return PlaceholderFunctions::upperCase(argumentOf(name, key));
}

std::optional<std::string> SubstitutorProducer::lowerCase(Self, Name name, Key key) const {
    return PlaceholderFunctions::lowerCase(argumentOf(name, key));
}

std::optional<std::string> SubstitutorProducer::stripLeading(Self, Name name, Key key) const {
    return PlaceholderFunctions::strip(argumentOf(name, key), true, false);
}

std::optional<std::string> SubstitutorProducer::stripTrailing(Self, Name name, Key key) const {
    return PlaceholderFunctions::strip(argumentOf(name, key), false, true);
}

std::optional<std::string> SubstitutorProducer::mavenUsername(Self, Name name, Key key) const {
    auto server = mavenServer(name, key);
    return server ? server->username : std::nullopt;
}

std::optional<std::string> SubstitutorProducer::mavenPassword(Self, Name name, Key key) const {
    auto server = mavenServer(name, key);
    return server ? server->password : std::nullopt;
}

// Floors to whole milliseconds since the epoch. The seconds variant floors from the clock
// directly, so 1999 ms gives 1 and not 2.
std::optional<std::string> SubstitutorProducer::timestamp(Self, Name, Key) const {
    return std::to_string(
        std::chrono::floor<std::chrono::milliseconds>(clock_().time_since_epoch()).count());
}

std::optional<std::string> SubstitutorProducer::timestampSeconds(Self, Name, Key) const {
    return std::to_string(
        std::chrono::floor<std::chrono::seconds>(clock_().time_since_epoch()).count());
}

std::optional<std::string> SubstitutorProducer::now(Self, Name, Key) const {
    return PlaceholderFunctions::isoOffsetDateTime(zone_(clock_()));
}

std::optional<std::string> SubstitutorProducer::nowUtc(Self, Name, Key) const {
    return PlaceholderFunctions::isoOffsetDateTime(logging::DateTimes::utc(clock_())) + "[UTC]";
}

std::optional<std::string> SubstitutorProducer::date(Self, Name name, Key key) const {
    // Everything after "date:" is the pattern, later colons included: "date:HH:mm" formats with
    // "HH:mm".
    return logging::DateLayout(std::string_view(name).substr(key.size())).format(zone_(clock_()));
}

std::optional<std::string> SubstitutorProducer::secretByDots(Self, Name name, Key) const {
    refuseSecretsToDownloadedBundles(name);
    return findKubernetesValue(name, '.');
}

std::optional<std::string> SubstitutorProducer::secretBySlashes(Self, Name name, Key) const {
    refuseSecretsToDownloadedBundles(name);
    return findKubernetesValue(name, '/');
}

// Fails with the placeholder's name when there is no cluster client. The name serves the error
// message and does not affect which client is returned.
std::shared_ptr<ClusterPlaceholders> SubstitutorProducer::cluster(const std::string& name) const {
    if (!collaborators_.cluster.available()) {
        throw util::InvalidStateError("No cluster client to resolve '" + name + "'");
    }
    return collaborators_.cluster.get();
}

// Cuts the cluster's name out from between prefix and suffix, a length that takes() has already
// checked. The first entry with that name decides. An unknown cluster is an error and not an empty
// value, and a malformed server address is reported with its cause attached.
std::optional<std::string> SubstitutorProducer::clusterHost(Self, Name name, Key) const {
    std::string wanted = name.substr(kClusterPrefix.size(),
                                     name.size() - kClusterPrefix.size() - kClusterSuffix.size());
    for (const auto& entry : cluster(name)->clusters()) {
        if (entry.name == wanted) {
            try {
                return PlaceholderFunctions::uriHost(entry.server);
            } catch (const util::InvalidArgumentError& e) {
                throw util::InvalidArgumentError("The server of the cluster '" + wanted +
                                                     "' is wrong",
                                                 std::current_exception());
            }
        }
    }
    throw util::InvalidArgumentError("No cluster named '" + wanted + "' found");
}

// The argument is tried as a file or built-in resource first and is run as script text only if
// neither exists. For a file the extension picks the engine, so "jsr223:conf/a.js" asks for "js";
// inline text is passed to guessLang.
std::optional<std::string> SubstitutorProducer::script(Self, Name name, Key key) const {
    if (const auto& bundle = PlaceholderOrigin::downloadedBundle()) {
        throw util::InvalidArgumentError("The downloaded bundle '" + *bundle +
                                         "' may not run scripts (jsr223:)");
    }
    auto setting = collaborators_.config->getValue(Scripts::kTimeoutKey);
    std::chrono::milliseconds timeout =
        setting ? std::chrono::milliseconds(
                      configuration::conversions::toInt64(*setting, Scripts::kTimeoutKey))
                : Scripts::kDefaultTimeout;
    // A bad time-out fails before any script is read. Dereferencing the setting is valid here,
    // because the default is positive and so only a configured value can reach this branch.
    if (timeout.count() <= 0) {
        throw util::InvalidArgumentError("Invalid value '" + *setting + "' for key '" +
                                         Scripts::kTimeoutKey + "': use a positive number of ms");
    }
    Scripts::Facades facades{collaborators_.config, collaborators_.cluster};
    if (auto bytes = readResource(name, key)) {
        size_t dot = name.rfind('.');
        return Scripts::execute(utf8Text(std::move(*bytes)),
                                dot == std::string::npos ? name : name.substr(dot + 1), facades,
                                timeout);
    }
    std::string text = argumentOf(name, key);
    return Scripts::execute(text, Scripts::guessLang(text), facades, timeout);
}

std::optional<std::string> SubstitutorProducer::findKubernetesValue(const std::string& name,
                                                                    char separator) const {
    auto segments = secretReference(name, separator);
    if (!segments) {
        return std::nullopt;
    }
    const auto& s = *segments;
    long long timeout =
        s.size() >= 9 ? PlaceholderFunctions::parseCount(s[8]) : kDefaultSecretTimeout;
    // Read before the wait: a mistake in the name should not cost the time-out first.
    std::optional<long long> indentation;
    if (s.size() == 10) {
        indentation = PlaceholderFunctions::parseCount(s[9]);
        if (*indentation > kMaxIndentation) {
            throw util::InvalidArgumentError("An indentation of " + std::to_string(*indentation) +
                                             " spaces is more than " +
                                             std::to_string(kMaxIndentation));
        }
    }
    auto value = findSecret(s[1], s[3], s[5], s[7], timeout);
    if (value && indentation) {
        // The first line keeps its place, since it follows whatever precedes the placeholder; only
        // later lines are indented. With an indentation of 4, "a\nb" becomes "a\n    b".
        return indent(*value, std::string(*indentation > 0 ? *indentation : 0, ' '), false);
    }
    return value;
}

// Polls until the secret has a value, the deadline passes or the thread is interrupted. The
// deadline is checked after an attempt and its pause, so even a time-out of 0 makes one attempt.
// Interruption returns no value, while running out of time throws.
std::optional<std::string> SubstitutorProducer::findSecret(const std::string& nameSpace,
                                                           const std::string& account,
                                                           const std::string& prefix,
                                                           const std::string& key,
                                                           long long timeoutSeconds) const {
    // The joined string is only a label for the error raised when there is no cluster client.
    auto source = cluster("kubernetes." + nameSpace);
    auto deadline = clock_() + std::chrono::seconds(std::min(timeoutSeconds, kMaxSecretTimeout));
    // The attempt's answers are completed on the HTTP worker pool: when this thread is one of
    // its workers, the pool may grow while it waits, so they are never queued behind it.
    ThreadPool::Blocking blocking;
    auto interrupted = [&] { return blocking.stopping() || ScheduledExecutor::interrupted(); };
    long failures = 0;
    while (!interrupted()) {
        std::optional<std::string> stored;
        try {
            auto attempt = source->secretEntry(nameSpace, account, prefix, key);
            // Waits in short steps instead of blocking on the answer, so that a shutdown or an
            // interruption is noticed while a request is still open.
            while (!attempt.wait(kSecretRetryPause)) {
                if (interrupted()) {
                    return std::nullopt;
                }
            }
            stored = attempt.get();
        } catch (const std::exception&) {
            // A failed read is one more attempt without a value; its text may quote the answer.
        }
        if (stored) {
            // A value that does not decode as Base64 is returned as it was stored, not treated as
            // a failed attempt.
            auto decoded = util::Base64::tryDecode(*stored);
            return decoded ? utf8Text(std::move(*decoded)) : std::move(*stored);
        }
        blocking.sleepFor(kSecretRetryPause);
        if (interrupted()) {
            break;
        }
        // Writes one line after attempts 20, 40 and so on, so a long wait stays visible without
        // filling the log.
        if (++failures % kAttemptsPerProgressLine == 0) {
            // The entry's name stays out of the log, like its value.
            logger_->info("Waiting for " + nameSpace + "/" + account + "/" + prefix + " secret");
        }
        if (clock_() >= deadline) {
            std::string message = "Was not able to read secret namespace=" + nameSpace +
                                  "/account=" + account + "/prefix=" + prefix + " in " +
                                  std::to_string(timeoutSeconds) + "s";
            logger_->warning(message);
            throw util::InvalidStateError(message);
        }
    }
    return std::nullopt;
}

} // namespace kelpforge::core::lang::placeholder
