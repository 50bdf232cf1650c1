#include "core/kube/HttpKubeClient.hpp"

#include "core/configuration/ProcessSettings.hpp"
#include "core/configuration/Unset.hpp"
#include "core/event/OnKubeRequest.hpp"
#include "core/http/CurlHttpClient.hpp"
#include "core/http/DryRunClient.hpp"
#include "core/http/HttpClientProducer.hpp"
#include "core/http/LoggingClient.hpp"
#include "core/http/RateLimitedClient.hpp"
#include "core/kube/Base64.hpp"
#include "core/lang/Errors.hpp"
#include "core/lang/Text.hpp"
#include "core/yaml/Yaml2JsonConverter.hpp"
#include "logging/TavoroLoggers.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kelpforge::core::kube {

namespace fs = std::filesystem;
using http::HttpClient;
using lang::InvalidArgumentError;
using lang::InvalidStateError;

namespace {

constexpr const char* kResolutionHint = ", ensure to configure kube client please";

std::string orNull(const std::optional<std::string>& text) {
    return text ? *text : "null";
}

// The record of the first entry whose name equals `name` (absent equals absent), an empty record
// when that entry has none, null when no entry has the name.
template <class Named, class Record>
const Record* findNamed(const std::optional<std::vector<Named>>& entries,
                        const std::optional<std::string>& name,
                        const std::optional<Record>& (Named::*record)() const) {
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
    if (!in || fs::is_directory(path, ignored)) {
        throw lang::IoError("Can't read '" + path.string() + "'");
    }
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) {
        throw lang::IoError("Can't read '" + path.string() + "'");
    }
    return out.str();
}

// A kubeconfig path, resolved against the kubeconfig file's folder when relative (as kubectl
// does); inline kubeconfig text has no folder, so its paths stay relative to the working folder.
fs::path resolve(const std::optional<fs::path>& folder, const std::string& path) {
    fs::path given(path);
    return folder && given.is_relative() ? *folder / given : given;
}

// Reads a file named by a kubeconfig; the error kind is the caller's.
template <class Error>
std::string readReferenced(const std::optional<fs::path>& folder, const std::string& path,
                           const std::string& what) {
    fs::path resolved = resolve(folder, path);
    try {
        return readFile(resolved);
    } catch (const lang::IoError&) {
        throw Error("Can't read the " + what + " '" + resolved.string() + "'",
                    std::current_exception());
    }
}

std::string opensslErrors() {
    std::string text;
    unsigned long code = 0;
    while ((code = ERR_get_error()) != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += text.empty() ? "" : "; ";
        text += buffer;
    }
    return text.empty() ? "no detail" : text;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Every certificate of a PEM text, or the one certificate of DER bytes.
std::vector<X509Ptr> parseCertificates(const std::string& bytes) {
    std::vector<X509Ptr> certificates;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        certificates.emplace_back(certificate, X509_free);
    }
    ERR_clear_error();
    if (certificates.empty() && !bytes.empty()) {
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
        if (X509* certificate = d2i_X509(nullptr, &data, static_cast<long>(bytes.size()))) {
            certificates.emplace_back(certificate, X509_free);
        }
        ERR_clear_error();
    }
    return certificates;
}

std::string toPem(X509* certificate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) {
        throw InvalidStateError("Can't write a certificate as PEM",
                                std::make_exception_ptr(InvalidArgumentError(opensslErrors())));
    }
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

// Scheme, host and port of an absolute URL, lower case, with the scheme's default port.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(const std::string& url) {
    size_t separator = url.find("://");
    if (separator == std::string::npos) {
        return std::nullopt;
    }
    Origin origin;
    origin.scheme = lang::text::toLower(url.substr(0, separator));
    std::string authority = url.substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        authority = authority.substr(at + 1);
    }
    size_t portStart = std::string::npos;
    if (authority.starts_with("[")) {
        size_t close = authority.find(']');
        origin.host = authority.substr(0, close == std::string::npos ? close : close + 1);
        if (close != std::string::npos && close + 1 < authority.size() &&
            authority[close + 1] == ':') {
            portStart = close + 2;
        }
    } else {
        size_t colon = authority.rfind(':');
        origin.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            portStart = colon + 1;
        }
    }
    origin.host = lang::text::toLower(origin.host);
    if (portStart != std::string::npos && portStart < authority.size()) {
        origin.port = authority.substr(portStart);
    } else {
        origin.port = origin.scheme == "https" ? "443" : origin.scheme == "http" ? "80" : "";
    }
    return origin;
}

} // namespace

HttpKubeClient::HttpKubeClient(service::Registry& registry)
    : httpClientProducer_(registry), yaml2json_(registry), events_(registry),
      log_(logging::TavoroLoggers::getLogger(kClassName)),
      setAuth_([](http::HttpRequest::Builder&) {}) {}

HttpKubeClient::~HttpKubeClient() {
    close();
}

const configuration::OptionTable<HttpKubeClient>& HttpKubeClient::options() {
    using configuration::option;
    const std::string unset(configuration::kUnset);
    static const configuration::OptionTable<HttpKubeClient> table{
        kClassName,
        {option(&HttpKubeClient::kubeconfig_, "kubeconfig", "kubeconfig", "auto",
                "Kubeconfig location. If set to `auto` it will try to guess from your "
                "`$HOME/.kube/config` file until you set it so `explicit` where it will use other "
                "`kelpforge.kube` properties to create the client. The content can also be set "
                "inline!"),
         option(&HttpKubeClient::api_, "api", "kelpforge.kube.api", "http://localhost:8080",
                "When kubeconfig is not set the base API endpoint."),
         option(&HttpKubeClient::token_, "token", "kelpforge.kube.token", unset,
                "When `kubeconfig` is set to `explicit`, the bearer token to use (if set)."),
         option(&HttpKubeClient::context_, "context", "kelpforge.kube.context", unset,
                "When kubeconfig (explicit or not) is used, the context to use. If not set it is "
                "taken from the kubeconfig itself."),
         option(&HttpKubeClient::namespaceSetting_, "namespace", "kelpforge.kube.namespace",
                "default", "When kubeconfig is not set the namespace to use."),
         option(&HttpKubeClient::validateSSL_, "validateSSL", "kelpforge.kube.validateSSL", "true",
                "Should SSL connector be validated or not."),
         option(&HttpKubeClient::proxyHost_, "proxyHost", "kelpforge.kube.proxy.host", unset,
                "If a proxy is needed to contact the target cluster API, its host, ignore if not "
                "set."),
         option(&HttpKubeClient::proxyPort_, "proxyPort", "kelpforge.kube.proxy.port", "3128",
                "If a proxy is needed to contact the target cluster API, its port."),
         option(&HttpKubeClient::proxyUsername_, "proxyUsername", "kelpforge.kube.proxy.username",
                unset,
                "If a proxy is needed to contact the target cluster API and it uses "
                "authentication, its username. Note that Basic authentication may need to be "
                "allowed for proxy tunnelling."),
         option(&HttpKubeClient::proxyPassword_, "proxyPassword", "kelpforge.kube.proxy.password",
                unset,
                "If a proxy is needed to contact the target cluster API and it uses "
                "authentication, its password. Note that Basic authentication may need to be "
                "allowed for proxy tunnelling."),
         option(&HttpKubeClient::setProxySystemProperties_, "setProxySystemProperties",
                "kelpforge.kube.proxy.setProxySystemProperties", "true",
                "When the proxy uses authentication, allow Basic authentication for proxy "
                "tunnelling for the whole process. Setting it on the process itself is more "
                "reliable depending on how the tool runs; it is not restored afterwards."),
         option(&HttpKubeClient::httpTimeout_, "httpTimeout", "kelpforge.kube.http.timeout",
                "60000", "HTTP timeout in ms, ignored if <= 0."),
         option(&HttpKubeClient::dryRun_, "dryRun", "kelpforge.kube.dryRun", "false",
                "If `true` http requests/responses are skipped. Note that dry run implies "
                "verbose=true for the http client. Note that as of today, all responses are "
                "mocked by a HTTP 200 and an empty JSON payload."),
         option(&HttpKubeClient::verbose_, "verbose", "kelpforge.kube.verbose", "false",
                "If `true` http requests/responses to Kubernetes will be logged."),
         option(&HttpKubeClient::skipDryRunForGet_, "skipDryRunForGet",
                "kelpforge.kube.skipDryRunForGet", "false",
                "If `true` GET http requests are not skipped when `dryRun` is true."),
         option(&HttpKubeClient::rateLimiterEnabled_, "rateLimiterEnabled",
                "kelpforge.kube.rateLimiter.enabled", "false",
                "Whether client requests are rate limited and HTTP 429 answers handled."),
         option(&HttpKubeClient::rateLimiterPermits_, "rateLimiterPermits",
                "kelpforge.kube.rateLimiter.permits", "100",
                "How many calls can be done per window when rate limiting is enabled, "
                "2147483647 disables the client-side limit and keeps only the handling of the "
                "server's answers."),
         option(&HttpKubeClient::rateLimiterWindow_, "rateLimiterWindow",
                "kelpforge.kube.rateLimiter.window", "1000",
                "Rate limiting window duration in milliseconds (default being 1 second).")}};
    return table;
}

void HttpKubeClient::init() {
    baseApi_ = api_;
    namespace_ = namespaceSetting_;

    auto shared = httpClientProducer_->httpClient();
    HttpClient::Builder builder = HttpClient::newBuilder();
    if (httpTimeout_ > 0) {
        timeoutDuration_ = std::chrono::milliseconds(httpTimeout_);
    }
    if (auto connect = shared->connectTimeout()) {
        builder.connectTimeout(*connect);
    } else if (timeoutDuration_) {
        builder.connectTimeout(*timeoutDuration_);
    }
    builder.followRedirects(shared->followRedirects());
    builder.version(shared->version());
    if (auto executor = shared->executor()) {
        builder.executor(executor);
    }

    doConfigure(builder);
    configureProxy(builder);

    platform_ = builder.build();
    client_ = std::make_shared<EventFiringClient>(platform_, *this);
    if (dryRun_) {
        client_ = std::make_shared<http::LoggingClient>(
            log_, std::make_shared<http::DryRunClient>(client_, skipDryRunForGet_));
    } else if (verbose_) {
        client_ = std::make_shared<http::LoggingClient>(log_, client_);
    }
    if (rateLimiterEnabled_) {
        client_ = std::make_shared<http::RateLimitedClient>(
            client_, std::make_shared<http::RateLimiter>(rateLimiterPermits_, rateLimiterWindow_));
    }
    if (!loadedKubeConfig_ || !loadedKubeConfig_->getClusters() ||
        loadedKubeConfig_->getClusters()->empty()) {
        KubeConfig::Cluster cluster;
        cluster.setServer(baseApi_);
        KubeConfig::NamedCluster named;
        named.setName("default");
        named.setCluster(cluster);
        KubeConfig document;
        document.setClusters(std::vector<KubeConfig::NamedCluster>{named});
        loadedKubeConfig_ = document;
    }
}

void HttpKubeClient::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    if (auto* decorator = dynamic_cast<http::DelegatingClient*>(client_.get())) {
        decorator->close();
    }
    // The transport is this service's own (not the shared one): stop its I/O thread.
    if (auto* transport = dynamic_cast<http::CurlHttpClient*>(platform_.get())) {
        transport->close();
    }
}

HttpClient::Builder& HttpKubeClient::doConfigure(HttpClient::Builder& builder) {
    std::string value = lang::text::trimWhitespace(kubeconfig_);
    if (value.empty() || value == "auto") {
        fs::path home(configuration::ProcessSettings::get("user.home", "/home/user"));
        fs::path user = home / ".kube" / "config";
        std::error_code ignored;
        if (fs::is_regular_file(user, ignored)) {
            return useKubeconfigFile(user, builder);
        }
        useExplicitSettings(builder);
        return builder;
    }
    if (value == "explicit") {
        useExplicitSettings(builder);
        return builder;
    }
    std::error_code ignored;
    if (fs::is_regular_file(fs::path(kubeconfig_), ignored)) {
        return useKubeconfigFile(fs::path(kubeconfig_), builder);
    }
    if (value.starts_with("{") || value.find("apiVersion") != std::string::npos) {
        log_->info("Using in memory kubeconfig");
        return doConfigureFrom("in-memory", value, std::nullopt, builder);
    }
    // A list as KUBECONFIG allows: the first file that exists. A named file that does not exist
    // is an error: falling back to another kubeconfig could reach another cluster.
    std::string missing;
    size_t start = 0;
    while (start <= kubeconfig_.size()) {
        size_t end = kubeconfig_.find(':', start);
        std::string item = kubeconfig_.substr(start, end == std::string::npos ? end : end - start);
        if (!item.empty()) {
            if (fs::is_regular_file(fs::path(item), ignored)) {
                return useKubeconfigFile(fs::path(item), builder);
            }
            missing += missing.empty() ? "'" + item + "'" : ", '" + item + "'";
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    throw InvalidArgumentError("No kubeconfig file found at " + missing +
                               " (setting 'kubeconfig'): give an existing file, inline "
                               "kubeconfig text, 'auto' or 'explicit'");
}

HttpClient::Builder& HttpKubeClient::useKubeconfigFile(const fs::path& path,
                                                       HttpClient::Builder& builder) {
    std::string content;
    try {
        content = readFile(path);
    } catch (const lang::IoError&) {
        throw InvalidStateError("Can't read kubeconfig '" + path.string() + "'",
                                std::current_exception());
    }
    fs::path absolute = fs::absolute(path);
    return doConfigureFrom(path.string(), content, absolute.parent_path(), builder);
}

void HttpKubeClient::useExplicitSettings(HttpClient::Builder& builder) {
    if (token_ != configuration::kUnset) {
        std::string header = "Bearer " + token_;
        setAuth_ = [header](http::HttpRequest::Builder& request) {
            request.setHeader("Authorization", header);
        };
    }
    if (baseApi_.ends_with("/")) {
        baseApi_.pop_back();
    }
    if (!validateSSL_ && baseApi_.starts_with("https")) {
        http::TlsSettings tls;
        tls.verifyPeer = false;
        tls.verifyHost = false;
        builder.tls(tls);
    }
}

HttpClient::Builder& HttpKubeClient::doConfigureFrom(const std::string& location,
                                                     const std::string& content,
                                                     const std::optional<fs::path>& folder,
                                                     HttpClient::Builder& builder) {
    // YAML errors pass as they are; a document that does not bind names the kubeconfig.
    json::Json document = yaml2json_->convert<json::Json>(content);
    try {
        loadedKubeConfig_ = json::fromJsonValue<KubeConfig>(document);
    } catch (const InvalidArgumentError& error) {
        throw InvalidStateError("Can't read '" + location + "': " + error.what(),
                                std::current_exception());
    }
    log_->info("Read kubeconfig from " + location);
    return doConfigureFromLoadedKubeConfig(location, folder, builder);
}

HttpClient::Builder&
HttpKubeClient::doConfigureFromLoadedKubeConfig(const std::string& location,
                                                const std::optional<fs::path>& folder,
                                                HttpClient::Builder& builder) {
    const KubeConfig& kc = *loadedKubeConfig_;
    const auto& clusters = kc.getClusters();

    // kubectl writes an empty current-context when none is chosen.
    std::optional<std::string> contextName;
    if (context_ != configuration::kUnset) {
        contextName = context_;
    } else if (kc.getCurrentContext() && !kc.getCurrentContext()->empty()) {
        contextName = kc.getCurrentContext();
    } else {
        if (!clusters || clusters->empty()) {
            throw InvalidArgumentError("No current context in " + location + kResolutionHint + ".");
        }
        contextName = clusters->front().getName();
        log_->info("Will use kube context '" + orNull(contextName) + "'");
    }

    const auto* context =
        findNamed(kc.getContexts(), contextName, &KubeConfig::NamedContext::getContext);
    if (context == nullptr) {
        throw InvalidArgumentError("No kube context '" + orNull(contextName) + "'" +
                                   kResolutionHint);
    }

    if (context->getNamespace() && namespaceSetting_ == "default") {
        namespace_ = *context->getNamespace();
    }

    const auto* cluster =
        findNamed(clusters, context->getCluster(), &KubeConfig::NamedCluster::getCluster);
    if (cluster == nullptr) {
        throw InvalidArgumentError("No kube cluster '" + orNull(context->getCluster()) + "'" +
                                   kResolutionHint);
    }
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
        baseApi_ = address;
    }
    if (baseApi_.ends_with("/")) {
        baseApi_.pop_back();
    }

    if (user == nullptr) {
        throw InvalidArgumentError("No kube user '" + orNull(context->getUser()) + "'" +
                                   kResolutionHint);
    }

    http::TlsSettings tls;
    if (user->getUsername() && user->getPassword()) {
        std::string header =
            "Basic " + Base64::encode(*user->getUsername() + ":" + *user->getPassword());
        setAuth_ = [header](http::HttpRequest::Builder& request) {
            request.setHeader("Authorization", header);
        };
    } else if (user->getToken()) {
        std::string header = "Bearer " + *user->getToken();
        setAuth_ = [header](http::HttpRequest::Builder& request) {
            request.setHeader("Authorization", header);
        };
    } else if (user->getTokenFile()) {
        std::string token = lang::text::trimWhitespace(
            readReferenced<InvalidArgumentError>(folder, *user->getTokenFile(), "token file"));
        std::string header = "Bearer " + token;
        setAuth_ = [header](http::HttpRequest::Builder& request) {
            request.setHeader("Authorization", header);
        };
    } else if ((user->getClientCertificate() || user->getClientCertificateData()) &&
               (user->getClientKey() || user->getClientKeyData())) {
        std::string certificateBytes =
            user->getClientCertificateData()
                ? Base64::decode(*user->getClientCertificateData())
                : readReferenced<InvalidStateError>(folder, *user->getClientCertificate(),
                                                    "client certificate");
        std::string keyText =
            user->getClientKeyData()
                ? Base64::decode(*user->getClientKeyData())
                : readReferenced<InvalidStateError>(folder, *user->getClientKey(), "client key");
        std::string hint = keyText.find("BEGIN EC PRIVATE KEY") != std::string::npos    ? "EC"
                           : keyText.find("BEGIN RSA PRIVATE KEY") != std::string::npos ? "RSA"
                                                                                        : "";
        auto certificates = parseCertificates(certificateBytes);
        if (certificates.empty()) {
            throw InvalidStateError("Can't read the client certificate of kube user '" +
                                        orNull(context->getUser()) + "'",
                                    std::make_exception_ptr(InvalidArgumentError(
                                        "no X.509 certificate in the client certificate data")));
        }
        PrivateKey key = PEM::readPrivateKey(keyText, hint);
        OPENSSL_cleanse(keyText.data(), keyText.size());
        if (X509_check_private_key(certificates.front().get(), key.get()) != 1) {
            throw InvalidStateError("The client key of kube user '" + orNull(context->getUser()) +
                                        "' does not belong to its client certificate",
                                    std::make_exception_ptr(InvalidArgumentError(opensslErrors())));
        }
        tls.clientCertificatePem = toPem(certificates.front().get());
        tls.clientKey = key.handle();
    } else {
        log_->info("No security found for Kuber client, this is an unusual setup");
    }

    std::optional<std::string> authorityBytes;
    if (const auto& data = cluster->getCertificateAuthorityData()) {
        authorityBytes = Base64::decode(*data);
    } else if (const auto& file = cluster->getCertificateAuthority()) {
        authorityBytes =
            readReferenced<InvalidStateError>(folder, *file, "certificate authority file");
    }
    TrustManagers trust = findTrustManager(*cluster, authorityBytes);
    tls.verifyPeer = !trust.acceptAll;
    tls.verifyHost = true;
    tls.caPem = trust.authorities.value_or("");
    builder.tls(tls);
    return builder;
}

HttpKubeClient::TrustManagers HttpKubeClient::newNoopTrustManager() {
    TrustManagers trust;
    trust.acceptAll = true;
    return trust;
}

HttpKubeClient::TrustManagers
HttpKubeClient::findTrustManager(const KubeConfig::Cluster& cluster,
                                 const std::optional<std::string>& authorityBytes) const {
    if (cluster.isInsecureSkipTlsVerify()) {
        return newNoopTrustManager();
    }
    TrustManagers trust;
    if (!authorityBytes) {
        return trust;
    }
    auto certificates = parseCertificates(*authorityBytes);
    if (certificates.empty()) {
        throw InvalidArgumentError("No certificate found for kube client");
    }
    std::string pem;
    for (const auto& certificate : certificates) {
        pem += toPem(certificate.get());
    }
    trust.authorities = pem;
    trust.authorityCount = static_cast<int>(certificates.size());
    return trust;
}

void HttpKubeClient::configureProxy(HttpClient::Builder& builder) {
    if (proxyHost_ == configuration::kUnset) {
        log_->finest([] { return "No proxy set for kube client"; });
        return;
    }
    FixedProxySelector selector{proxyHost_, proxyPort_};
    log_->finest([&] {
        return "Using proxy '" + selector.host + ":" + std::to_string(selector.port) + "'";
    });
    http::ProxySettings proxy;
    proxy.host = selector.host;
    proxy.port = selector.port;
    if (proxyUsername_ == configuration::kUnset || proxyPassword_ == configuration::kUnset) {
        log_->finest([] { return "No proxy authentication"; });
        builder.proxy(proxy);
        return;
    }
    // libcurl sends Basic credentials through tunnels itself; nothing process-wide to switch.
    ProxyCredentialsAuthenticator authenticator{proxyUsername_, proxyPassword_};
    log_->finest([&] { return "Using proxy username '" + authenticator.username + "'"; });
    proxy.username = authenticator.username;
    proxy.password = authenticator.password;
    builder.proxy(proxy);
}

http::HttpRequest HttpKubeClient::prepareRequest(http::HttpRequest::Builder builder,
                                                 const std::string& url) const {
    bool absolute = url.starts_with("http:") || url.starts_with("https:");
    std::string full = absolute ? url : baseApi_ + url;
    // Credentials go to the API server only: another scheme, host or port gets none.
    auto target = originOf(full);
    auto api = originOf(baseApi_);
    if (target && api && *target == *api) {
        setAuth_(builder);
    }
    builder.uri(full);
    if (timeoutDuration_) {
        builder.timeout(*timeoutDuration_);
    }
    return builder.build();
}

lang::Future<http::HttpResponsePtr> HttpKubeClient::execute(http::HttpRequest::Builder builder,
                                                            const std::string& url) {
    return client_->sendAsync(prepareRequest(std::move(builder), url),
                              http::BodyHandlers::ofString());
}

HttpKubeClient::EventFiringClient::EventFiringClient(std::shared_ptr<http::HttpClient> delegate,
                                                     HttpKubeClient& owner)
    : DelegatingClient(std::move(delegate)), owner_(owner) {}

lang::Future<http::HttpResponsePtr>
HttpKubeClient::EventFiringClient::sendAsync(const http::HttpRequest& request,
                                             const http::BodyHandlerPtr& handler) {
    owner_.events_.fire(event::OnKubeRequest{request, std::nullopt, std::nullopt});
    // The transport completes its results on its executor (the HTTP worker pool), so callers'
    // continuations already run there.
    return DelegatingClient::sendAsync(request, handler);
}

} // namespace kelpforge::core::kube
