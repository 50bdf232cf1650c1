/*
 * Gives the substitution engine its values: doSubstitute() matches a placeholder's name against a
 * chain of function prefixes and asks the registry's configuration for what matches none.
 * ProducedSubstitutor joins the two sides: the engine's lookup calls back into the producer, and
 * getOrDefault() judges whether the result is sensitive before onPlaceholder() logs and announces
 * it. Three thread-local variables carry state between calls: the downloaded bundle the text came
 * from, the credentials resolved so far, and the files being expanded. They follow scopes on one
 * thread, so work handed to another thread does not see them.
 */
#include "core/lang/SubstitutorProducer.hpp"

#include "core/configuration/Conversions.hpp"
#include "core/configuration/process/ProcessSettings.hpp"
#include "core/event/OnPlaceholder.hpp"
#include "core/lang/PlaceholderFunctions.hpp"
#include "core/lang/ScheduledExecutor.hpp"
#include "core/lang/Scripts.hpp"
#include "core/lang/ThreadPool.hpp"
#include "core/service/Registry.hpp"
#include "core/util/Base64.hpp"
#include "core/util/BuiltinResources.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Utf8.hpp"
#include "logging/DateLayout.hpp"
#include "logging/TavoroLoggers.hpp"
#include "tools/codec/simple/SimpleCodec.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace kelpforge::core::lang {
namespace fs = std::filesystem;
namespace {

// These keys are matched with starts_with, and what follows is the argument. The closing colon is
// part of the key: it keeps "kelpforge-strip:" from matching "kelpforge-strip-leading:", so the
// order of such tests does not matter.
constexpr std::string_view kFolderContent = "kelpforge-directory-json-key-value-pairs-content:";
constexpr std::string_view kFolder = "kelpforge-directory-json-key-value-pairs:";
constexpr std::string_view kInlineFile = "kelpforge-inline-file:";
constexpr std::string_view kInlinedFile = "kelpforge-inlined-file:";
constexpr std::string_view kBase64File = "kelpforge-base64-file:";
constexpr std::string_view kBase64 = "kelpforge-base64:";
constexpr std::string_view kQuoteEscapedFile = "kelpforge-quote-escaped-inline-file:";
constexpr std::string_view kJsonFile = "kelpforge-json-inline-file:";
constexpr std::string_view kJsonString = "kelpforge-json-string:";
constexpr std::string_view kIndent = "kelpforge-indent:";
constexpr std::string_view kStrip = "kelpforge-strip:";
constexpr std::string_view kDigest = "kelpforge-digest:";
constexpr std::string_view kDecipher = "kelpforge-decipher:";
constexpr std::string_view kUpperCase = "kelpforge-uppercase:";
constexpr std::string_view kLowerCase = "kelpforge-lowercase:";
constexpr std::string_view kStripLeading = "kelpforge-strip-leading:";
constexpr std::string_view kStripTrailing = "kelpforge-strip-trailing:";
constexpr std::string_view kMavenUsername = "kelpforge-maven-server-username:";
constexpr std::string_view kMavenPassword = "kelpforge-maven-server-password:";
// Compared as a whole name, since it takes no argument.
constexpr std::string_view kNamespace = "kelpforge-kubernetes-namespace";
constexpr std::string_view kClusterPrefix = "kubeconfig.cluster.";
constexpr std::string_view kClusterSuffix = ".ip";
constexpr std::string_view kScript = "jsr223:";
constexpr std::string_view kSecretDot = "kubernetes.";
constexpr std::string_view kSecretSlash = "kubernetes/";

// In seconds, used when a secret reference stops after its eighth segment.
constexpr long long kDefaultSecretTimeout = 120;
// A deadline further out would overflow the clock; nobody waits a year for a secret.
constexpr long long kMaxSecretTimeout = 365LL * 24 * 3600;
// Attempts between two progress lines of the secret wait.
constexpr long kAttemptsPerProgressLine = 20;

// An indentation beyond this is a mistake (or an attack on memory), not a layout.
constexpr long long kMaxIndentation = 10000;

// Empty unless a DownloadedBundle scope is open on this thread; the checks for files, Maven
// credentials and scripts read it.
thread_local std::optional<std::string> downloadedBundleOfThread;

// What one top-level replace() on this thread has resolved of credentials: a later name that
// holds one of them (an outer function over a secret) is a secret too. Cleansed when it ends.
struct Secrets {
    // Counts the replace() calls open on this thread. A file expanded inside a text raises it to
    // 2, so the end of the inner call leaves the outer call's credentials in place.
    int depth = 0;
    std::vector<std::string> values;

    // Empty values are skipped because an empty string is found in any text and would make each
    // later name sensitive.
    bool within(std::string_view text) const {
        return std::any_of(values.begin(), values.end(), [&](const std::string& secret) {
            return !secret.empty() && text.find(secret) != std::string_view::npos;
        });
    }
    void clear() {
        for (auto& value : values) {
            // Overwritten before clear(), which releases the strings without wiping them;
            // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be
            // optimised away.
            OPENSSL_cleanse(value.data(), value.size());
        }
        values.clear();
    }
};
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
        // For the last segment, end is npos, and as a length npos means the rest of the name.
        segments.emplace_back(name.substr(from, end == std::string_view::npos ? end : end - from));
        if (end == std::string_view::npos) {
            break;
        }
        from = end + 1;
    }
    // Trailing separators do not count: ".../data/key/" still has eight segments. With an empty
    // key, ".../data/" shrinks to seven and is no reference. Empty segments in the middle are
    // kept, so the fixed positions do not shift.
    while (!segments.empty() && segments.back().empty()) {
        segments.pop_back();
    }
    // The size is tested first, which keeps the indexes below in range. Eight segments are
    // required; the ninth and tenth are the time-out and the indentation.
    if (segments.size() < 8 || segments.size() > 10 || segments[0] != "kubernetes" ||
        segments[2] != "serviceaccount" || segments[4] != "secrets" || segments[6] != "data") {
        return std::nullopt;
    }
    return segments;
}

bool isClusterHost(std::string_view name) {
    // The length test stops prefix and suffix from sharing a dot. "kubeconfig.cluster.ip" has 21
    // characters and passes both other tests, but needs at least 19 + 3 = 22; without this, the
    // subtraction in clusterHost() would wrap below zero.
    return name.size() >= kClusterPrefix.size() + kClusterSuffix.size() &&
           name.starts_with(kClusterPrefix) && name.ends_with(kClusterSuffix);
}

std::string argumentOf(const std::string& name, std::string_view key) {
    // The caller must have checked that the name starts with the key; only the length is used
    // here.
    return name.substr(key.size());
}

std::string utf8Text(std::string bytes) {
    return util::Utf8::sanitized(bytes);
}

std::string readFile(const fs::path& path) {
    // Binary mode keeps the bytes as they are, which the Base64 function relies on.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    if (in) {
        out << in.rdbuf();
    }
    // The input stream is tested, not the output: copying an empty file sets the fail bit on `out`
    // only, so an empty file reads as empty text and is no error.
    if (!in || in.bad()) {
        throw util::InvalidStateError("Cannot read '" + path.string() + "'",
                                      std::make_exception_ptr(util::IoError(std::strerror(errno))));
    }
    return out.str();
}

// The path with links resolved (as far as it exists), or nothing when the path cannot be one.
std::optional<fs::path> resolved(const fs::path& path) {
    std::error_code error;
    // Made absolute first, because a path whose first part does not exist could otherwise stay
    // relative, and lexically_relative() gives an empty path when only one side is absolute.
    fs::path absolute = fs::absolute(path, error);
    if (error) {
        return std::nullopt;
    }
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
        // Applies to each text, from a bundle or not, as it is thrown before the bundle is looked
        // at.
        throw util::InvalidArgumentError("The path of the placeholder '" + name +
                                         "' holds a NUL character");
    }
    const auto& bundle = PlaceholderOrigin::downloadedBundle();
    // Text that is not from a bundle may read anywhere. An empty location names no file:
    // readResource() opens nothing for it, and listing it as a folder fails.
    if (!bundle || location.empty()) {
        return;
    }
    std::error_code error;
    auto base = resolved(fs::current_path(error));
    auto target = resolved(location);
    // Starts as false so that a working directory or target that cannot be resolved is refused.
    bool inside = false;
    if (!error && base && target) {
        // With the base /work, /work/conf/a.json gives "conf/a.json" and passes, while /etc/a
        // gives "../etc/a" and is refused. Comparing the first path element rather than a text
        // prefix also refuses /work2, which gives "../work2".
        auto relative = target->lexically_relative(*base);
        inside = !relative.empty() && *relative.begin() != "..";
    }
    if (!inside) {
        throw util::InvalidArgumentError("The placeholder '" + name +
                                         "' of the downloaded bundle '" + *bundle +
                                         "' may only read files under the working directory");
    }
}

// Keeps one file on the thread's list for as long as the object lives, so it has to be a named
// local that spans the expansion. Objects must end in reverse order of creation, because the
// destructor removes the last entry.
struct ExpandingFile {
    explicit ExpandingFile(const std::string& location) {
        auto canonical =
            location.find('\0') == std::string::npos ? resolved(location) : std::nullopt;
        // The resolved path is the key, so a link or another spelling of the same file is
        // recognised. A location that cannot be resolved stands for itself.
        key = canonical ? canonical->string() : location;
        if (std::find(expandingFiles.begin(), expandingFiles.end(), key) != expandingFiles.end()) {
            // Thrown before the entry is added: the destructor does not run for an object whose
            // constructor failed, so the list stays balanced.
            throw util::InvalidStateError("The file '" + location +
                                          "' includes itself through kelpforge-json-inline-file:");
        }
        expandingFiles.push_back(key);
    }
    ~ExpandingFile() { expandingFiles.pop_back(); }
    // A copy would remove a second entry when it ends.
    ExpandingFile(const ExpandingFile&) = delete;
    ExpandingFile& operator=(const ExpandingFile&) = delete;
    std::string key;
};

// Builds one JSON object from a folder, with file names as keys and file contents as string
// values. One matching entry that cannot be used fails the whole call, so no partial object is
// returned.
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
    // The order of a directory listing is unspecified; sorting by name makes the same folder give
    // the same text each time.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename().string() < b.path().filename().string();
    });
    std::string out = "{";
    for (const auto& entry : entries) {
        std::string file = entry.path().filename().string();
        std::error_code error;
        // A matching subfolder is an error, not skipped. An entry whose type cannot be determined
        // passes as a file here and is left to readFile().
        if (entry.is_directory(error)) {
            throw util::InvalidStateError("Cannot read '" + entry.path().string() + "'",
                                          std::make_exception_ptr(util::IoError("Is a directory")));
        }
        std::string content = readFile(entry.path());
        // Contents that are not UTF-8 are refused here, whereas file() passes them through
        // Utf8::sanitized().
        if (!util::Utf8::isValid(content)) {
            throw util::InvalidStateError("Cannot read '" + entry.path().string() + "'",
                                          std::make_exception_ptr(util::IoError("Not UTF-8 text")));
        }
        std::string key;
        for (size_t at = 0; at < file.size();) {
            // A file name cannot hold a slash, so four underscores stand for one: "tls____ca.crt"
            // becomes the key "tls/ca.crt". Matching goes from the left, so a fifth underscore
            // stays in the key.
            if (file.compare(at, 4, "____") == 0) {
                key += '/';
                at += 4;
            } else {
                key += file[at++];
            }
        }
        // `out` starts as "{", so a size above 1 means a member has been written and a comma is
        // due.
        if (out.size() > 1) {
            out += ',';
        }
        out += '"' + PlaceholderFunctions::jsonString(key) + "\":\"" +
               PlaceholderFunctions::jsonString(content) + '"';
    }
    return out + "}";
}

// The default zone of a producer; "now" and "date:" format their time through it.
logging::CivilTime machineZone(std::chrono::system_clock::time_point instant) {
    return logging::DateTimes::local(instant);
}

} // namespace

// Keeps the bundle that was set before, so scopes can nest: an inner one hides the outer bundle,
// and the destructor brings it back. Scopes must end in reverse order, on the thread that opened
// them.
PlaceholderOrigin::DownloadedBundle::DownloadedBundle(std::string bundle)
    : previous_(std::move(downloadedBundleOfThread)) {
    downloadedBundleOfThread = std::move(bundle);
}

PlaceholderOrigin::DownloadedBundle::~DownloadedBundle() {
    downloadedBundleOfThread = std::move(previous_);
}

const std::optional<std::string>& PlaceholderOrigin::downloadedBundle() {
    return downloadedBundleOfThread;
}

// The engine handed out to callers. It overrides the two virtual methods to add what the plain
// engine lacks: the lifetime of collected credentials in replace(), and the judging and announcing
// of each value in getOrDefault().
class SubstitutorProducer::ProducedSubstitutor : public Substitutor {
public:
    explicit ProducedSubstitutor(const SubstitutorProducer& producer)
        : Substitutor(Lookup([this](const std::string& name, const std::optional<std::string>&) {
                          // Captures `this` while the base is built and producer_ is not yet set.
                          // That holds because the lookup runs only once a text is replaced. A
                          // copied engine would still call back into the original.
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
        // A destructor does the counting down so that a replace() that throws also lowers the
        // depth and wipes the credentials.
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
        // By now inner placeholders have been replaced by their values. If a deciphered "s3cret"
        // went into "kelpforge-base64:s3cret", the name holds a known credential, and its encoded
        // form is treated as one too.
        bool sensitive = isCredentialFunction(name) || secrets.within(name);
        // Covers the other direction: in {{kelpforge-decipher:{{master}},x}}, "master" is resolved
        // first with the enclosing text "kelpforge-decipher:", so the master key counts as
        // sensitive although its own name is plain.
        for (const auto& group : enclosingGroups()) {
            sensitive = sensitive || isCredentialFunction(group) || secrets.within(group);
        }
        auto value = Substitutor::getOrDefault(name, defaultValue);
        // A default that stood in for a missing value is remembered too. Outside replace() nothing
        // would wipe the list, so nothing is added at depth 0.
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
    // Not owned: the producer must outlive each engine it hands out.
    const SubstitutorProducer& producer_;
};

SubstitutorProducer::SubstitutorProducer(service::Registry& registry)
    : SubstitutorProducer(
          registry, [] { return std::chrono::system_clock::now(); }, machineZone) {}

SubstitutorProducer::SubstitutorProducer(service::Registry& registry, Clock clock, Zone zone)
    : registry_(registry), clock_(std::move(clock)), zone_(std::move(zone)),
      logger_(logging::TavoroLoggers::getLogger(kClassName)) {}

std::shared_ptr<Substitutor> SubstitutorProducer::substitutor() {
    // The engine's lookup refers to the engine itself, fixed before it is handed out.
    return std::make_shared<ProducedSubstitutor>(*this);
}

// Must keep step with doSubstitute(): a new function that returns credentials has to be listed
// here as well, or its value is announced as not sensitive. Names that start with "kubernetes."
// count only when they have the full shape of a secret reference.
bool SubstitutorProducer::isCredentialFunction(std::string_view name) {
    return name.starts_with(kDecipher) || name.starts_with(kMavenUsername) ||
           name.starts_with(kMavenPassword) ||
           (name.starts_with(kSecretDot) && secretReference(name, '.')) ||
           (name.starts_with(kSecretSlash) && secretReference(name, '/'));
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
        // "kelpforge-decipher:key,value" keeps its part up to the colon and masks the rest. A
        // secret reference written with dots or slashes has no colon as separator, so without one
        // the name is masked whole.
        std::string shown = colon == std::string::npos
                                ? std::string(kMask)
                                : name.substr(0, colon + 1) + std::string(kMask);
        return "Resolved '" + shown + "' to '" + std::string(kMask) + "'";
    });
    // The event carries the name, default and value unmasked, with the flag beside them; listeners
    // have to honour `sensitive` themselves.
    registry_.fire(event::OnPlaceholder{name, defaultValue, value, sensitive});
}

// A file on disk wins over a built-in resource of the same location. When neither exists the
// result is absent, which lets the placeholder's default apply.
std::optional<std::string> SubstitutorProducer::readResource(const std::string& name,
                                                             std::string_view key) {
    std::string location = argumentOf(name, key);
    checkUnderWorkingDirectory(name, location);
    std::error_code error;
    // With the error code, a path that cannot be examined counts as missing instead of throwing,
    // and the built-in resources are tried next.
    if (!location.empty() && fs::exists(location, error)) {
        return readFile(location);
    }
    if (auto builtin = util::BuiltinResources::find(location)) {
        return std::string(*builtin);
    }
    return std::nullopt;
}

// Splits at LF, CR or CRLF and joins with LF, so line ends come out uniform. A final line end adds
// no line: "a\r\nb\n" indented by two spaces becomes "  a\n  b". Blank lines in between are kept
// and indented as well.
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
        // CRLF is skipped as one line end; taken as two, it would add an empty line after each
        // line.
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
    // Without first-line indentation the result is stripped at both ends, so it continues directly
    // where the placeholder stands.
    if (!indentFirstLine) {
        return PlaceholderFunctions::strip(out, true, true);
    }
    return out;
}

std::optional<std::string> SubstitutorProducer::doDecipher(const std::string& name) const {
    // Takes either the whole placeholder name or just its argument.
    std::string argument = name.starts_with(kDecipher) ? argumentOf(name, kDecipher) : name;
    // The last comma separates the parts, so the master key may hold commas: "a,b,{x}" gives the
    // key "a,b" and the value "{x}".
    size_t comma = argument.rfind(',');
    if (comma == std::string::npos) {
        throw util::InvalidArgumentError(
            "Usage: {{kelpforge-decipher:$masterKeyPlaceholder,$cipheredValue}}");
    }
    tools::codec::simple::SimpleCodec codec(
        tools::codec::simple::SimpleCodecConfiguration(argument.substr(0, comma)));
    // Only after the codec has been given its own copy of the key. The wipe overwrites the first
    // `comma` bytes without changing the length, so the offset of the ciphered value below stays
    // right.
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
    // For functions that treat the content as text; the Base64 file function calls readResource()
    // itself and encodes the bytes unchanged.
    return utf8Text(std::move(*bytes));
}

std::optional<MavenServers::Credentials>
SubstitutorProducer::mavenServer(const std::string& name, std::string_view key) const {
    // Refused before the registry is asked, so a bundle gets the same answer whether or not a
    // Maven client exists.
    if (const auto& bundle = PlaceholderOrigin::downloadedBundle()) {
        throw util::InvalidArgumentError("The placeholder '" + name +
                                         "' of the downloaded bundle '" + *bundle +
                                         "' may not read Maven server credentials");
    }
    auto servers = registry_.all<MavenServers>();
    if (servers.empty()) {
        throw util::InvalidStateError("No Maven client to resolve '" + name + "'");
    }
    return servers.front()->findServer(argumentOf(name, key));
}

// The first matching test wins, so a configuration key that starts with a function's prefix cannot
// be reached. An absent result makes the engine use the default, or insert "null" without one.
// Errors pass to getOrDefault(), which replaces runtime errors by the default when there is one.
std::optional<std::string> SubstitutorProducer::doSubstitute(const Substitutor& self,
                                                             const std::string& name) const {
    if (name == kNamespace) {
        return cluster(name)->kubernetesNamespace();
    }
    if (name.starts_with(kFolderContent)) {
        std::string object = folderJson(name, argumentOf(name, kFolderContent));
        std::string stripped = PlaceholderFunctions::strip(object, true, true);
        // Cuts off the outer braces so the members can stand inside a larger object: {"a":"1"}
        // becomes "a":"1", and an empty folder gives an empty text.
        return stripped.size() < 2 ? std::string() : stripped.substr(1, stripped.size() - 2);
    }
    if (name.starts_with(kFolder)) {
        return folderJson(name, argumentOf(name, kFolder));
    }
    if (name.starts_with(kInlineFile)) {
        return file(name, kInlineFile);
    }
    if (name.starts_with(kInlinedFile)) {
        auto text = file(name, kInlinedFile);
        if (text) {
            std::replace(text->begin(), text->end(), '\n', ' ');
        }
        return text;
    }
    if (name.starts_with(kBase64File)) {
        auto bytes = readResource(name, kBase64File);
        return bytes ? std::optional(util::Base64::encode(*bytes)) : std::nullopt;
    }
    if (name.starts_with(kBase64)) {
        return util::Base64::encode(argumentOf(name, kBase64));
    }
    if (name.starts_with(kQuoteEscapedFile)) {
        auto text = file(name, kQuoteEscapedFile);
        return text ? std::optional(PlaceholderFunctions::quoteEscaped(*text)) : std::nullopt;
    }
    if (name.starts_with(kJsonFile)) {
        auto text = file(name, kJsonFile);
        if (!text) {
            return std::nullopt;
        }
        // Has to live until replace() below returns: that call may meet the same file again, and
        // the guard is what ends the recursion.
        ExpandingFile guard(argumentOf(name, kJsonFile));
        // Placeholders are resolved before escaping, so quotes and line ends inside their values
        // are escaped too. The other order would let a value break out of the JSON string.
        return PlaceholderFunctions::jsonString(self.replace(*text));
    }
    if (name.starts_with(kJsonString)) {
        return PlaceholderFunctions::jsonString(argumentOf(name, kJsonString));
    }
    if (name.starts_with(kIndent)) {
        std::string argument = argumentOf(name, kIndent);
        // The first colon ends the count, so the text may hold more of them: "2:a: b" indents "a:
        // b" by two.
        size_t colon = argument.find(':');
        if (colon == std::string::npos) {
            // Without a colon the name itself is the value, so a default is not used.
            return name;
        }
        long long count = PlaceholderFunctions::parseCount(argument.substr(0, colon));
        if (count > kMaxIndentation) {
            throw util::InvalidArgumentError("An indentation of " + std::to_string(count) +
                                             " spaces is more than " +
                                             std::to_string(kMaxIndentation));
        }
        // A negative count means no indentation; without the test, the conversion to size_t would
        // ask for a huge string.
        return indent(std::string_view(argument).substr(colon + 1),
                      std::string(count > 0 ? static_cast<size_t>(count) : 0, ' '), true);
    }
    if (name.starts_with(kStrip)) {
        return PlaceholderFunctions::strip(argumentOf(name, kStrip), true, true);
    }
    if (name.starts_with(kDigest)) {
        return PlaceholderFunctions::digest(argumentOf(name, kDigest));
    }
    if (name.starts_with(kDecipher)) {
        return doDecipher(name);
    }
    if (name.starts_with(kUpperCase)) {
        return PlaceholderFunctions::upperCase(argumentOf(name, kUpperCase));
    }
    if (name.starts_with(kLowerCase)) {
        return PlaceholderFunctions::lowerCase(argumentOf(name, kLowerCase));
    }
    if (name.starts_with(kStripLeading)) {
        return PlaceholderFunctions::strip(argumentOf(name, kStripLeading), true, false);
    }
    if (name.starts_with(kStripTrailing)) {
        return PlaceholderFunctions::strip(argumentOf(name, kStripTrailing), false, true);
    }
    if (name.starts_with(kMavenUsername)) {
        auto server = mavenServer(name, kMavenUsername);
        // A server entry without this field gives an absent value, just as an unknown server does,
        // so the default applies to both.
        return server ? server->username : std::nullopt;
    }
    if (name.starts_with(kMavenPassword)) {
        auto server = mavenServer(name, kMavenPassword);
        return server ? server->password : std::nullopt;
    }
    if (isClusterHost(name)) {
        return clusterHost(name);
    }
    // The clock is read at each lookup, so two time placeholders in one text may differ slightly.
    if (name == "timestamp") {
        return std::to_string(
            std::chrono::floor<std::chrono::milliseconds>(clock_().time_since_epoch()).count());
    }
    if (name == "timestampSec") {
        return std::to_string(
            std::chrono::floor<std::chrono::seconds>(clock_().time_since_epoch()).count());
    }
    if (name == "now") {
        return PlaceholderFunctions::isoOffsetDateTime(zone_(clock_()));
    }
    if (name == "nowUTC") {
        return PlaceholderFunctions::isoOffsetDateTime(logging::DateTimes::utc(clock_())) + "[UTC]";
    }
    if (name.starts_with("date:")) {
        // 5 is the length of "date:"; the rest is the layout.
        return logging::DateLayout(std::string_view(name).substr(5)).format(zone_(clock_()));
    }
    if (name.starts_with(kScript)) {
        return script(name);
    }
    // A name that starts like a secret reference but lacks its shape falls through to the
    // configuration, so ordinary keys may begin with "kubernetes.".
    if (name.starts_with(kSecretDot) && secretReference(name, '.')) {
        return findKubernetesValue(name, '.');
    }
    if (name.starts_with(kSecretSlash) && secretReference(name, '/')) {
        return findKubernetesValue(name, '/');
    }
    return registry_.config().getValue(name);
}

// Asks the registry at each use, and takes the first source when there are several. The name
// serves only the error message.
std::shared_ptr<ClusterPlaceholders> SubstitutorProducer::cluster(const std::string& name) const {
    auto sources = registry_.all<ClusterPlaceholders>();
    if (sources.empty()) {
        throw util::InvalidStateError("No cluster client to resolve '" + name + "'");
    }
    return sources.front();
}

std::optional<std::string> SubstitutorProducer::clusterHost(const std::string& name) const {
    // "kubeconfig.cluster.dev.ip" has 25 characters, and 25 - 19 - 3 leaves the three of "dev".
    // isClusterHost() must have accepted the name first.
    std::string wanted = name.substr(kClusterPrefix.size(),
                                     name.size() - kClusterPrefix.size() - kClusterSuffix.size());
    for (const auto& entry : cluster(name)->clusters()) {
        if (entry.name == wanted) {
            try {
                return PlaceholderFunctions::uriHost(entry.server);
            } catch (const util::InvalidArgumentError& e) {
                // Wraps the parsing error to name the cluster and keeps the original as the cause.
                throw util::InvalidArgumentError("The server of the cluster '" + wanted +
                                                     "' is wrong",
                                                 std::current_exception());
            }
        }
    }
    throw util::InvalidArgumentError("No cluster named '" + wanted + "' found");
}

std::optional<std::string> SubstitutorProducer::script(const std::string& name) const {
    if (const auto& bundle = PlaceholderOrigin::downloadedBundle()) {
        throw util::InvalidArgumentError("The downloaded bundle '" + *bundle +
                                         "' may not run scripts (jsr223:)");
    }
    auto setting = registry_.config().getValue(Scripts::kTimeoutKey);
    std::chrono::milliseconds timeout =
        setting ? std::chrono::milliseconds(
                      configuration::conversions::toInt64(*setting, Scripts::kTimeoutKey))
                : Scripts::kDefaultTimeout;
    // Scripts::kDefaultTimeout has to stay positive: the message reads *setting, which is empty
    // when the default was used.
    if (timeout.count() <= 0) {
        throw util::InvalidArgumentError("Invalid value '" + *setting + "' for key '" +
                                         Scripts::kTimeoutKey + "': use a positive number of ms");
    }
    // The argument is tried as a file or built-in resource first, and its extension names the
    // language: "jsr223:conf/a.js" gives "js". Only when nothing is found is the argument itself
    // run as the script.
    if (auto bytes = readResource(name, kScript)) {
        size_t dot = name.rfind('.');
        return Scripts::execute(utf8Text(std::move(*bytes)),
                                dot == std::string::npos ? name : name.substr(dot + 1), registry_,
                                timeout);
    }
    std::string text = argumentOf(name, kScript);
    return Scripts::execute(text, Scripts::guessLang(text), registry_, timeout);
}

std::optional<std::string> SubstitutorProducer::findKubernetesValue(const std::string& name,
                                                                    char separator) const {
    auto segments = secretReference(name, separator);
    if (!segments) {
        return std::nullopt;
    }
    const auto& s = *segments;
    // A reference ending in "/data/token/30/4" waits up to 30 seconds and indents the value by 4.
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
        // The first line follows whatever stands before the placeholder, so only the later lines
        // are indented.
        return indent(*value, std::string(*indentation > 0 ? *indentation : 0, ' '), false);
    }
    return value;
}

// Asks again until a value arrives. An interruption returns an absent value, while a passed
// deadline throws, so callers can tell stopping from a secret that did not appear.
std::optional<std::string> SubstitutorProducer::findSecret(const std::string& nameSpace,
                                                           const std::string& account,
                                                           const std::string& prefix,
                                                           const std::string& key,
                                                           long long timeoutSeconds) const {
    auto source = cluster("kubernetes." + nameSpace);
    // The deadline is tested after an attempt, so a time-out of zero or less still asks once.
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
            // Waits in short steps instead of blocking in get(), so a request to stop is noticed
            // while the answer is still pending.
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
            auto decoded = util::Base64::tryDecode(*stored);
            // Entries are expected in Base64; one that does not decode is returned as it was
            // stored.
            return decoded ? utf8Text(std::move(*decoded)) : std::move(*stored);
        }
        blocking.sleepFor(kSecretRetryPause);
        // Tested again after the pause, so a stopping thread leaves quietly instead of logging
        // progress or reporting a time-out.
        if (interrupted()) {
            break;
        }
        // Failures are counted from 1, so the line appears at the 20th, the 40th and so on, and a
        // secret found early logs nothing.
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
    // Reached only when the wait was interrupted; the placeholder then falls back to its default,
    // or to "null" without one.
    return std::nullopt;
}

} // namespace kelpforge::core::lang
