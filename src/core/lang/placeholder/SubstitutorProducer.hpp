#pragma once

#include "core/lang/Future.hpp"
#include "core/lang/Substitutor.hpp"
#include "core/service/Lazy.hpp"
#include "logging/DateTimes.hpp"
#include "logging/TavoroLogger.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::core::lang::placeholder {

// The Maven server entries the credential functions read. The Maven client lives above this
// library, so it provides this interface from its own row and is created on first use only.
class MavenServers {
public:
    struct Credentials {
        std::optional<std::string> username;
        std::optional<std::string> password; // already deciphered
    };
    virtual ~MavenServers() = default;
    // The server of the Maven settings with that id, or nothing; throws InvalidArgumentError when
    // no settings file is found.
    virtual std::optional<Credentials> findServer(const std::string& id) = 0;
};

// What the cluster functions read of the cluster. The resource client lives above this library,
// so it provides this interface from its own row; the connection is made on first use only.
class ClusterPlaceholders {
public:
    struct Cluster {
        std::string name;
        std::string server;
    };
    virtual ~ClusterPlaceholders() = default;
    // The namespace in use.
    virtual std::string kubernetesNamespace() = 0;
    // The clusters of the loaded kubeconfig, in file order (at least one).
    virtual std::vector<Cluster> clusters() = 0;
    // One read of the account, then of its first secret (sorted by name) whose name starts with
    // the prefix: the entry's text as stored (Base64), or nothing when any of them is missing.
    // Fails when a request fails or an answer is not 200.
    virtual Future<std::optional<std::string>> secretEntry(const std::string& nameSpace,
                                                           const std::string& account,
                                                           const std::string& prefix,
                                                           const std::string& key) = 0;
};

// Where the placeholders resolved on this thread come from. The orchestration opens a
// DownloadedBundle scope around the preparation of a recipe it did not find locally: such a
// recipe may read files under the working directory only and may not ask for Maven credentials.
class PlaceholderOrigin {
public:
    class DownloadedBundle {
    public:
        explicit DownloadedBundle(std::string bundle);
        ~DownloadedBundle();
        DownloadedBundle(const DownloadedBundle&) = delete;
        DownloadedBundle& operator=(const DownloadedBundle&) = delete;

    private:
        std::optional<std::string> previous_;
    };

    // The bundle of the innermost open scope on this thread, or nothing for a local recipe.
    static const std::optional<std::string>& downloadedBundle();
};

// Makes the placeholder engine of every service that asks for one (a new engine per call). Its
// lookup is the chain of built-in functions, then the layered configuration; every resolution is
// logged at FINEST with credentials masked and announced with OnPlaceholder.
class SubstitutorProducer {
public:
    static constexpr const char* kClassName = "io.tavoro.kelpforge.core.lang.SubstitutorProducer";
    // Stands for a credential (or a name holding one) in the FINEST line.
    static constexpr std::string_view kMask = "***";

    using Clock = std::function<std::chrono::system_clock::time_point()>;
    // Calendar fields of an instant in the zone of `now` and `date:`, offset included.
    using Zone = std::function<logging::CivilTime(std::chrono::system_clock::time_point)>;

    // What the functions read and whom they tell, each fetched on first use.
    struct Collaborators {
        explicit Collaborators(service::Registry& registry)
            : config(registry), cluster(registry), mavenServers(registry), events(registry) {}

        service::Lazy<configuration::Config> config;
        service::Lazy<ClusterPlaceholders> cluster;
        service::Lazy<MavenServers> mavenServers;
        service::Events events;
    };

    // The system clock and the machine's time zone.
    explicit SubstitutorProducer(service::Registry& registry);
    SubstitutorProducer(Collaborators collaborators, Clock clock, Zone zone);
    virtual ~SubstitutorProducer() = default;

    // One built-in function: how a name is told to be its own, and whether its value is a
    // credential (masked in the log, dropped by the exports).
    enum class Match {
        Equal,           // the whole name is the key
        StartsWith,      // the argument is the rest of the name
        ClusterHost,     // starts with the key and ends with ".ip"
        SecretReference, // starts with the key and has the secret-reference form
    };
    struct Function {
        std::string_view key;
        Match match;
        std::optional<std::string> (SubstitutorProducer::*resolve)(const Substitutor& self,
                                                                   const std::string& name,
                                                                   std::string_view key) const;
        bool sensitive;

        bool takes(std::string_view name) const;
    };
    // The functions in the order they are tried: the first that takes a name resolves it; a name
    // none takes is read from the layered configuration.
    static std::span<const Function> functions();
    // The function that takes the name, or nothing.
    static const Function* functionFor(std::string_view name);

    // Resolves the chain for one name; `self` is the engine asking (for nested substitution).
    virtual std::optional<std::string> doSubstitute(const Substitutor& self,
                                                    const std::string& name) const;
    // Logs and announces one resolution.
    virtual void onPlaceholder(const std::string& name,
                               const std::optional<std::string>& defaultValue,
                               const std::optional<std::string>& value, bool sensitive) const;
    std::shared_ptr<Substitutor> substitutor();

    // The bytes of the file at the path after `key` in the name (relative to the working
    // directory, links followed), else of the built-in resource of that path, else nothing.
    static std::optional<std::string> readResource(const std::string& name, std::string_view key);
    // Cuts the text into lines ("\n", "\r", "\r\n"; no empty last line for a final break) and
    // prefixes them; without the first line, the result is stripped of surrounding white space.
    static std::string indent(std::string_view text, std::string_view indentation,
                              bool indentFirstLine);
    // "master password,ciphered value" (cut at the last comma) to the clear text.
    std::optional<std::string> doDecipher(const std::string& name) const;

    // Whether the name is one of a credential function (a service-account secret included).
    static bool isCredentialFunction(std::string_view name);
    // Whether a setting or environment variable of that name holds a credential: its name has
    // token, password, secret, key or credential in it, or it is the cluster connection's own.
    // A downloaded bundle may not read one.
    static bool isCredentialSetting(std::string_view name);
    // Throws when a downloaded bundle asks for a service-account secret.
    static void refuseSecretsToDownloadedBundles(const std::string& name);

    // Entries 28 and 29: the secret entry a name of the secret-reference form designates (cut at
    // `separator`), awaited until its time-out; nothing when the name is not of that form.
    std::optional<std::string> findKubernetesValue(const std::string& name, char separator) const;
    // Reads until a value comes or the time-out (seconds) passes (InvalidStateError then). On a
    // worker of a pool the wait lets that pool grow, since the reads complete on it.
    std::optional<std::string> findSecret(const std::string& nameSpace, const std::string& account,
                                          const std::string& prefix, const std::string& key,
                                          long long timeoutSeconds) const;

    // The `jsr223:` scripts (Scripts.hpp).
    class Scripts;

    // How long the secret wait pauses between two attempts.
    static constexpr std::chrono::milliseconds kSecretRetryPause{250};

private:
    class ProducedSubstitutor;

    std::shared_ptr<ClusterPlaceholders> cluster(const std::string& name) const;
    std::optional<MavenServers::Credentials> mavenServer(const std::string& name,
                                                         std::string_view key) const;
    std::optional<std::string> file(const std::string& name, std::string_view key) const;

    // The functions' resolvers, in the order of functions().
    using Self = const Substitutor&;
    using Name = const std::string&;
    using Key = std::string_view;
    std::optional<std::string> kubernetesNamespace(Self, Name name, Key) const;
    std::optional<std::string> folderContent(Self, Name name, Key key) const;
    std::optional<std::string> folder(Self, Name name, Key key) const;
    std::optional<std::string> inlineFile(Self, Name name, Key key) const;
    std::optional<std::string> inlinedFile(Self, Name name, Key key) const;
    std::optional<std::string> base64File(Self, Name name, Key key) const;
    std::optional<std::string> base64(Self, Name name, Key key) const;
    std::optional<std::string> quoteEscapedFile(Self, Name name, Key key) const;
    std::optional<std::string> jsonFile(Self self, Name name, Key key) const;
    std::optional<std::string> jsonString(Self, Name name, Key key) const;
    std::optional<std::string> indented(Self, Name name, Key key) const;
    std::optional<std::string> strip(Self, Name name, Key key) const;
    std::optional<std::string> digest(Self, Name name, Key key) const;
    std::optional<std::string> decipher(Self, Name name, Key) const;
    std::optional<std::string> upperCase(Self, Name name, Key key) const;
    std::optional<std::string> lowerCase(Self, Name name, Key key) const;
    std::optional<std::string> stripLeading(Self, Name name, Key key) const;
    std::optional<std::string> stripTrailing(Self, Name name, Key key) const;
    std::optional<std::string> mavenUsername(Self, Name name, Key key) const;
    std::optional<std::string> mavenPassword(Self, Name name, Key key) const;
    std::optional<std::string> clusterHost(Self, Name name, Key) const;
    std::optional<std::string> timestamp(Self, Name, Key) const;
    std::optional<std::string> timestampSeconds(Self, Name, Key) const;
    std::optional<std::string> now(Self, Name, Key) const;
    std::optional<std::string> nowUtc(Self, Name, Key) const;
    std::optional<std::string> date(Self, Name name, Key key) const;
    std::optional<std::string> script(Self, Name name, Key key) const;
    std::optional<std::string> secretByDots(Self, Name name, Key) const;
    std::optional<std::string> secretBySlashes(Self, Name name, Key) const;

    Collaborators collaborators_;
    Clock clock_;
    Zone zone_;
    std::shared_ptr<logging::TavoroLogger> logger_;
};

} // namespace kelpforge::core::lang::placeholder
