/*
 * Turns settings and kubeconfig documents into the address, namespace, authorization header and
 * TLS settings of a connection. LoadedKubeConfig::merge() binds each source, makes its relative
 * paths absolute and folds the sources into one document in which earlier ones win. resolve() then
 * follows names from context to cluster and user, and derives the address, credentials and trust
 * from what it finds. resolveExplicit() skips all of this and works from the settings alone.
 * Errors name the entry or file at fault, but not the secret itself.
 */
#include "core/kube/KubeConnectionResolver.hpp"

#include "core/kube/Pem.hpp"
#include "core/util/Base64.hpp"
#include "core/util/Errors.hpp"
#include "core/util/OpenSsl.hpp"
#include "core/util/Text.hpp"

#include <openssl/pem.h>

#include <fstream>
#include <set>
#include <sstream>

namespace kelpforge::core::kube {

namespace fs = std::filesystem;
namespace openssl = util::openssl;
using util::Base64;
using util::InvalidArgumentError;
using util::InvalidStateError;

namespace {

// Begins with a comma because it is appended to a message, as in "No kube context 'dev', ensure to
// configure kube client please".
constexpr const char* kResolutionHint = ", ensure to configure kube client please";

// For messages and log lines only: an absent name shows as null, so it can't be told from an entry
// really named "null".
std::string orNull(const std::optional<std::string>& text) {
    return text ? *text : "null";
}

// A bearer header value; the token is never part of a message, so a token the header cannot carry
// is named by its owner only.
std::string bearer(const std::string& token, const std::string& owner) {
    // White space as kubectl trims a token: a token file written by `echo` ends in a line break.
    std::string value = util::text::trimWhitespace(token);
    // Runs after trimming, so "abc" plus a line break becomes "Bearer abc", while a line break
    // inside the token is 0x0A, below 0x20, and throws. The loop variable is unsigned because
    // bytes from 0x80 up would be negative in a signed char and be rejected as control characters.
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7F) {
            throw InvalidArgumentError("The bearer token of " + owner +
                                       " holds a control character: an HTTP header can't carry it");
        }
    }
    return "Bearer " + value;
}

// The record of the first entry whose name equals `name` (absent equals absent), an empty record
// when that entry has none, null when no entry has the name.
template <class Named, class Record>
const Record* findNamed(const std::optional<std::vector<Named>>& entries,
                        const std::optional<std::string>& name,
                        const std::optional<Record>& (Named::*record)() const) {
    // One shared empty record per template instantiation, so its address stays valid after the
    // call. Other non-null results point into `entries`, so the caller must keep the config alive
    // and unchanged while using them.
    static const Record empty;
    if (!entries) {
        return nullptr;
    }
    for (const auto& entry : *entries) {
        if (entry.getName() == name) {
            const auto& found = (entry.*record)();
            return found ? &*found : &empty;
        }
    }
    return nullptr;
}

// The whole file; an IoError naming it when it cannot be read.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ignored;
    // Opening a directory as a stream can succeed on Linux, so it is ruled out explicitly. The
    // error_code overload keeps the check from throwing a filesystem error in place of the
    // IoError.
    if (!in || fs::is_directory(path, ignored)) {
        throw util::IoError("Can't read '" + path.string() + "'");
    }
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) {
        throw util::IoError("Can't read '" + path.string() + "'");
    }
    return out.str();
}

// Reads a file named by a kubeconfig; the error kind is the caller's.
template <class Error>
std::string readReferenced(const std::string& path, const std::string& what) {
    try {
        return readFile(path);
    } catch (const util::IoError&) {
        // Keeps the IoError as the cause while giving the failure the type the caller chose:
        // InvalidArgumentError for a token file, InvalidStateError for certificate and key files.
        throw Error("Can't read the " + what + " '" + path + "'", std::current_exception());
    }
}

// Every certificate of a PEM text, or the one certificate of DER bytes.
std::vector<openssl::Certificate> parseCertificates(const std::string& bytes) {
    std::vector<openssl::Certificate> certificates;
    // The BIO reads straight from `bytes` without copying, so the string must outlive it.
    openssl::Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        certificates.emplace_back(certificate);
    }
    // The PEM loop ends by failing to find another block, which leaves an entry in OpenSSL's error
    // queue. Without clearing it, a later openssl::errors() could report this expected end as the
    // reason for an unrelated failure.
    ERR_clear_error();
    if (certificates.empty() && !bytes.empty()) {
        // DER is tried only when no PEM certificate was found. d2i_X509 moves the pointer it is
        // given, hence the separate variable.
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
        if (X509* certificate = d2i_X509(nullptr, &data, static_cast<long>(bytes.size()))) {
            certificates.emplace_back(certificate);
        }
        ERR_clear_error();
    }
    return certificates;
}

std::string toPem(X509* certificate) {
    openssl::Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) {
        throw InvalidStateError("Can't write a certificate as PEM",
                                std::make_exception_ptr(InvalidArgumentError(openssl::errors())));
    }
    return openssl::text(bio.get());
}

// A path of a kubeconfig file, made absolute against that file's folder.
void resolvePath(KubeConfig::Text& path, const std::optional<fs::path>& folder) {
    // With folder "/home/dev/.kube", "ca.crt" becomes "/home/dev/.kube/ca.crt". Absolute paths,
    // empty strings and sources without a folder are left alone.
    if (folder && path && !path->empty() && fs::path(*path).is_relative()) {
        path = (*folder / *path).string();
    }
}

// Paths have to be resolved here, one source at a time: after merging, an entry no longer tells
// which folder it came from.
KubeConfig bind(const LoadedKubeConfig::Source& source) {
    KubeConfig bound;
    try {
        bound = json::fromJsonValue<KubeConfig>(source.document);
    } catch (const InvalidArgumentError& error) {
        throw InvalidStateError("Can't read '" + source.location + "': " + error.what(),
                                std::current_exception());
    }
    // `auto` copies the list out of the const getter. The edits go to copies, so each level must
    // be set back, the cluster into its entry and then the list into the document, or the resolved
    // paths would be lost.
    if (auto clusters = bound.getClusters()) {
        for (auto& named : *clusters) {
            if (auto cluster = named.getCluster()) {
                auto path = cluster->getCertificateAuthority();
                resolvePath(path, source.folder);
                cluster->setCertificateAuthority(path);
                named.setCluster(cluster);
            }
        }
        bound.setClusters(clusters);
    }
    if (auto users = bound.getUsers()) {
        for (auto& named : *users) {
            if (auto user = named.getUser()) {
                // The three members that hold paths; the Data members and the token are contents
                // and must not be joined to a folder.
                auto tokenFile = user->getTokenFile();
                auto certificate = user->getClientCertificate();
                auto key = user->getClientKey();
                resolvePath(tokenFile, source.folder);
                resolvePath(certificate, source.folder);
                resolvePath(key, source.folder);
                user->setTokenFile(tokenFile);
                user->setClientCertificate(certificate);
                user->setClientKey(key);
                named.setUser(user);
            }
        }
        bound.setUsers(users);
    }
    return bound;
}

// Appends the entries of `from` whose names `into` does not hold yet.
template <class Named>
void mergeNamed(std::optional<std::vector<Named>>& into,
                const std::optional<std::vector<Named>>& from) {
    if (!from) {
        return;
    }
    if (!into) {
        // With no list yet, the source's list is taken whole, repeated names included. That
        // doesn't change lookups, since findNamed() stops at the first match.
        into = *from;
        return;
    }
    for (const auto& entry : *from) {
        bool known = false;
        for (const auto& present : *into) {
            // Entries without a name compare equal to each other, so only the first unnamed one is
            // kept. As `into` grows during the loop, a name repeated within `from` is also added
            // just once.
            known = known || present.getName() == entry.getName();
        }
        if (!known) {
            into->push_back(entry);
        }
    }
}

// The keys of a named entry's inner object that this tool does not support, recorded for the
// first source naming the entry.
void noteUnsupported(const json::Json& document, const char* list, const char* inner,
                     std::initializer_list<const char*> keys,
                     std::map<std::string, std::vector<std::string>>& into,
                     std::set<std::string>& seen) {
    auto entries = document.find(list);
    if (entries == document.end() || !entries->is_array()) {
        return;
    }
    for (const auto& entry : *entries) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) {
            continue;
        }
        std::string name = entry["name"].get<std::string>();
        // The name is claimed before its contents are looked at, to match mergeNamed(), where the
        // first source wins. If the first file defines user "dev" with a token and the second
        // defines "dev" with exec, nothing is noted, because the second entry isn't used.
        if (!seen.insert(name).second) {
            continue;
        }
        auto object = entry.find(inner);
        if (object == entry.end() || !object->is_object()) {
            continue;
        }
        for (const char* key : keys) {
            auto found = object->find(key);
            // A key explicitly set to null counts as not set.
            if (found != object->end() && !found->is_null()) {
                into[name].emplace_back(key);
            }
        }
    }
}

} // namespace

LoadedKubeConfig LoadedKubeConfig::merge(const std::vector<Source>& sources) {
    LoadedKubeConfig loaded;
    // Users and clusters are tracked apart because both lists may use the same name. The sets
    // outlive the loop so that a name seen in one source is remembered for the next.
    std::set<std::string> seenUsers;
    std::set<std::string> seenClusters;
    for (const auto& source : sources) {
        // Sources are joined by colons for messages: "a" and "b" give "a:b".
        loaded.location += (loaded.location.empty() ? "" : ":") + source.location;
        KubeConfig bound = bind(source);
        KubeConfig& merged = loaded.document;
        // Single values follow the same rule as the lists: a later source only fills what earlier
        // ones left unset.
        if (!merged.getApiVersion()) {
            merged.setApiVersion(bound.getApiVersion());
        }
        if (!merged.getKind()) {
            merged.setKind(bound.getKind());
        }
        // kubectl writes an empty current-context when none is chosen: it sets nothing.
        if ((!merged.getCurrentContext() || merged.getCurrentContext()->empty()) &&
            bound.getCurrentContext()) {
            merged.setCurrentContext(bound.getCurrentContext());
        }
        // Each list is copied out, merged and set back, since the getters give no way to change it
        // in place.
        auto clusters = merged.getClusters();
        mergeNamed(clusters, bound.getClusters());
        merged.setClusters(clusters);
        auto contexts = merged.getContexts();
        mergeNamed(contexts, bound.getContexts());
        merged.setContexts(contexts);
        auto users = merged.getUsers();
        mergeNamed(users, bound.getUsers());
        merged.setUsers(users);
        if (source.document.is_object()) {
            // Reads the raw JSON because exec, auth-provider and proxy-url have no member in the
            // bound types and can't be seen in `bound`.
            noteUnsupported(source.document, "users", "user", {"exec", "auth-provider"},
                            loaded.unsupportedUsers, seenUsers);
            noteUnsupported(source.document, "clusters", "cluster", {"proxy-url"},
                            loaded.unsupportedClusters, seenClusters);
        }
    }
    return loaded;
}

KubeConnectionResolver::KubeConnectionResolver(KubeSettings settings,
                                               std::shared_ptr<logging::TavoroLogger> log)
    : settings_(std::move(settings)), log_(std::move(log)) {}

// Builds the connection without a kubeconfig: no lookup and no file access, just the configured
// api, namespace and optional token.
KubeConnection KubeConnectionResolver::resolveExplicit() const {
    KubeConnection connection;
    connection.baseApi = settings_.api;
    connection.nameSpace = settings_.nameSpace;
    if (settings_.token) {
        connection.authorization = bearer(*settings_.token, "'kelpforge.kube.token'");
    }
    if (connection.baseApi.ends_with("/")) {
        connection.baseApi.pop_back();
    }
    // TLS settings are filled in only to switch checks off for an https address. In the other
    // cases connection.tls keeps its initial value.
    if (!settings_.validateSSL && connection.baseApi.starts_with("https")) {
        http::TlsSettings tls;
        tls.verifyPeer = false;
        tls.verifyHost = false;
        connection.tls = tls;
    }
    return connection;
}

// Throws when the context, cluster or user can't be found. The settings' api is only a starting
// value, replaced when the cluster names a server; a configured context beats the document's
// current-context.
KubeConnection KubeConnectionResolver::resolve(const LoadedKubeConfig& loaded) const {
    const KubeConfig& kc = loaded.document;
    const std::string& location = loaded.location;
    const auto& clusters = kc.getClusters();
    KubeConnection connection;
    connection.baseApi = settings_.api;
    connection.nameSpace = settings_.nameSpace;

    // kubectl writes an empty current-context when none is chosen.
    std::optional<std::string> contextName;
    if (settings_.context) {
        contextName = settings_.context;
    } else if (kc.getCurrentContext() && !kc.getCurrentContext()->empty()) {
        contextName = kc.getCurrentContext();
    } else {
        if (!clusters || clusters->empty()) {
            throw InvalidArgumentError("No current context in " + location + kResolutionHint + ".");
        }
        // The first cluster's name is used as a context name, so a context of that name must exist
        // or the lookup below throws.
        contextName = clusters->front().getName();
        log_->info("Will use kube context '" + orNull(contextName) + "'");
    }

    const auto* context =
        findNamed(kc.getContexts(), contextName, &KubeConfig::NamedContext::getContext);
    if (context == nullptr) {
        throw InvalidArgumentError("No kube context '" + orNull(contextName) + "'" +
                                   kResolutionHint);
    }
    // "default" is read as no choice having been made: a context namespace "team-a" replaces it,
    // while a configured "prod" stays.
    if (context->getNamespace() && settings_.nameSpace == "default") {
        connection.nameSpace = *context->getNamespace();
    }

    const auto* cluster =
        findNamed(clusters, context->getCluster(), &KubeConfig::NamedCluster::getCluster);
    if (cluster == nullptr) {
        throw InvalidArgumentError("No kube cluster '" + orNull(context->getCluster()) + "'" +
                                   kResolutionHint);
    }
    // Looked up before the address is worked out, because a client certificate is one of the signs
    // that mean https. A missing user is null at this point and reported further down, so the code
    // in between has to check for it.
    const auto* user =
        findNamed(kc.getUsers(), context->getUser(), &KubeConfig::NamedUser::getUser);

    // Without a scheme, TLS material means https: sending credentials in clear text to a server
    // that expects TLS would leak them.
    if (const auto& server = cluster->getServer()) {
        std::string address = *server;
        if (address.find("://") == std::string::npos) {
            bool tls = address.find(":443") != std::string::npos ||
                       cluster->getCertificateAuthorityData() ||
                       cluster->getCertificateAuthority() || cluster->isInsecureSkipTlsVerify() ||
                       (user != nullptr &&
                        (user->getClientCertificate() || user->getClientCertificateData()));
            address = (tls ? "https://" : "http://") + address;
        }
        connection.baseApi = address;
    }
    if (connection.baseApi.ends_with("/")) {
        connection.baseApi.pop_back();
    }

    if (user == nullptr) {
        throw InvalidArgumentError("No kube user '" + orNull(context->getUser()) + "'" +
                                   kResolutionHint);
    }

    // Entries that would change how to connect are named once each, never silently dropped.
    auto warn = [this](const std::string& what, const std::string& name,
                       const std::map<std::string, std::vector<std::string>>& unsupported) {
        auto found = unsupported.find(name);
        if (found == unsupported.end()) {
            return;
        }
        log_->warning([&] {
            std::string keys;
            for (const auto& key : found->second) {
                // Builds a quoted list, so exec and auth-provider come out as 'exec',
                // 'auth-provider'.
                keys += (keys.empty() ? "'" : ", '") + key + "'";
            }
            return "Kube " + what + " '" + name + "' uses " + keys +
                   ", which kelpforge does not support: it is ignored";
        });
    };
    warn("user", orNull(context->getUser()), loaded.unsupportedUsers);
    warn("cluster", orNull(context->getCluster()), loaded.unsupportedClusters);

    std::string owner = "kube user '" + orNull(context->getUser()) + "'";
    http::TlsSettings tls;
    // The first complete kind of credentials wins and the rest are not used: a user with both a
    // token and a client certificate sends only the token. A username without a password isn't
    // complete and falls through to the next kind.
    if (user->getUsername() && user->getPassword()) {
        connection.authorization =
            "Basic " + Base64::encode(*user->getUsername() + ":" + *user->getPassword());
    } else if (user->getToken()) {
        connection.authorization = bearer(*user->getToken(), owner);
    } else if (user->getTokenFile()) {
        connection.authorization =
            bearer(readReferenced<InvalidArgumentError>(*user->getTokenFile(), "token file"),
                   owner + " (token file '" + *user->getTokenFile() + "')");
    } else if ((user->getClientCertificate() || user->getClientCertificateData()) &&
               (user->getClientKey() || user->getClientKeyData())) {
        clientCertificate(*user, owner + " in " + location, tls);
    } else {
        log_->info("No security found for Kuber client, this is an unusual setup");
    }

    std::optional<std::string> authorityBytes;
    if (const auto& data = cluster->getCertificateAuthorityData()) {
        authorityBytes = Base64::decode(*data);
    } else if (const auto& file = cluster->getCertificateAuthority()) {
        authorityBytes = readReferenced<InvalidStateError>(*file, "certificate authority file");
    }
    http::TlsSettings trust;
    try {
        trust = findTrustManager(*cluster, authorityBytes);
    } catch (const InvalidArgumentError& e) {
        const auto& file = cluster->getCertificateAuthority();
        std::string source = cluster->getCertificateAuthorityData()
                                 ? std::string("certificate-authority-data")
                                 : "certificate-authority '" + file.value_or("") + "'";
        throw InvalidArgumentError("Can't read the " + source + " of kube cluster '" +
                                       orNull(context->getCluster()) + "' in " + location + ": " +
                                       e.what(),
                                   std::current_exception());
    }
    tls.verifyPeer = trust.verifyPeer;
    tls.verifyHost = true;
    tls.caPem = trust.caPem;
    connection.tls = tls;
    return connection;
}

void KubeConnectionResolver::clientCertificate(const KubeConfig::User& user,
                                               const std::string& owner,
                                               http::TlsSettings& tls) const {
    std::string certificateSource =
        user.getClientCertificateData()
            ? std::string("client-certificate-data")
            : "client-certificate '" + user.getClientCertificate().value_or("") + "'";
    std::string keySource = user.getClientKeyData()
                                ? std::string("client-key-data")
                                : "client-key '" + user.getClientKey().value_or("") + "'";
    std::string certificateBytes =
        user.getClientCertificateData()
            ? Base64::decode(*user.getClientCertificateData())
            : readReferenced<InvalidStateError>(*user.getClientCertificate(), "client certificate");
    std::string keyText =
        user.getClientKeyData()
            ? Base64::decode(*user.getClientKeyData())
            : readReferenced<InvalidStateError>(*user.getClientKey(), "client key");
    std::string hint = keyText.find("BEGIN EC PRIVATE KEY") != std::string::npos    ? "EC"
                       : keyText.find("BEGIN RSA PRIVATE KEY") != std::string::npos ? "RSA"
                                                                                    : "";
    auto certificates = parseCertificates(certificateBytes);
    if (certificates.empty()) {
        throw InvalidStateError("Can't read the " + certificateSource + " of " + owner,
                                std::make_exception_ptr(InvalidArgumentError(
                                    "no X.509 certificate in the client certificate data")));
    }
    std::optional<PrivateKey> key;
    try {
        key.emplace(PEM::readPrivateKey(keyText, hint));
    } catch (const InvalidArgumentError& e) {
        OPENSSL_cleanse(keyText.data(), keyText.size());
        throw InvalidArgumentError("Can't read the " + keySource + " of " + owner + ": " + e.what(),
                                   std::current_exception());
    } catch (const util::KelpforgeError& e) {
        OPENSSL_cleanse(keyText.data(), keyText.size());
        throw InvalidStateError("Can't read the " + keySource + " of " + owner + ": " + e.what(),
                                std::current_exception());
    }
    OPENSSL_cleanse(keyText.data(), keyText.size());
    if (X509_check_private_key(certificates.front().get(), key->get()) != 1) {
        throw InvalidStateError("The " + keySource + " of " + owner + " does not belong to its " +
                                    certificateSource,
                                std::make_exception_ptr(InvalidArgumentError(openssl::errors())));
    }
    tls.clientCertificatePem = toPem(certificates.front().get());
    tls.clientKey = key->handle();
}

http::TlsSettings KubeConnectionResolver::newNoopTrustManager() {
    http::TlsSettings trust;
    trust.verifyPeer = false;
    return trust;
}

http::TlsSettings
KubeConnectionResolver::findTrustManager(const KubeConfig::Cluster& cluster,
                                         const std::optional<std::string>& authorityBytes) {
    if (cluster.isInsecureSkipTlsVerify()) {
        return newNoopTrustManager();
    }
    http::TlsSettings trust;
    if (!authorityBytes) {
        return trust;
    }
    auto certificates = parseCertificates(*authorityBytes);
    if (certificates.empty()) {
        throw InvalidArgumentError("No certificate found for kube client");
    }
    for (const auto& certificate : certificates) {
        trust.caPem += toPem(certificate.get());
    }
    return trust;
}

} // namespace kelpforge::core::kube
