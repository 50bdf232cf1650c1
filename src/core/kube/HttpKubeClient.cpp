/*
 * Turns the settings and the kubeconfig into one connection, made on demand, and sends requests
 * through it. execute() has prepareRequest() complete the URL, credentials and time-out, then
 * hands the request to a chain of clients: rate limiter and retries, optional logging and dry run,
 * the event, and the transport. connection() guards the set-up, in which connect() calls
 * doConfigure() for address, credentials and TLS, then configureProxy(). The settings must be
 * filled in before the first call that needs the connection, as later changes do not reach what
 * was built. close() enters the same once-guard, so it cannot overlap a set-up.
 */
#include "core/kube/HttpKubeClient.hpp"

#include "core/configuration/Unset.hpp"
#include "core/configuration/process/ProcessSettings.hpp"
#include "core/event/OnKubeRequest.hpp"
#include "core/http/DryRunClient.hpp"
#include "core/http/HttpClientProducer.hpp"
#include "core/http/LoggingClient.hpp"
#include "core/http/RateLimitedClient.hpp"
#include "core/http/Url.hpp"
#include "core/kube/SecretMasker.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"
#include "core/yaml/Yaml2JsonConverter.hpp"
#include "logging/TavoroLoggers.hpp"

#include <fstream>
#include <sstream>

namespace kelpforge::core::kube {

namespace fs = std::filesystem;
using http::HttpClient;
using util::InvalidArgumentError;
using util::InvalidStateError;

namespace {

// The whole kubeconfig file; an InvalidStateError naming it when it cannot be read.
std::string readKubeconfig(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ignored;
    std::ostringstream out;
    // On Linux a directory can be opened as a stream, so it is ruled out separately; the
    // error_code form keeps that check from throwing. An empty file passes and gives an empty
    // text.
    if (in && !fs::is_directory(path, ignored)) {
        out << in.rdbuf();
        if (!in.bad()) {
            return out.str();
        }
    }
    throw InvalidStateError(
        "Can't read kubeconfig '" + path.string() + "'",
        std::make_exception_ptr(util::IoError("Can't read '" + path.string() + "'")));
}

// A value that may be kubeconfig text rather than file names: it is never quoted in a message,
// since it may hold tokens or keys.
bool mayBeText(std::string_view value) {
    // Blanks, line breaks, braces and double quotes count as signs of text. A path with a space
    // matches too, which only costs its user the file name in the message.
    return value.find_first_of(" \t\r\n{}\"") != std::string_view::npos;
}

} // namespace

HttpKubeClient::HttpKubeClient(service::Registry& registry)
    : httpClientProducer_(registry), yaml2json_(registry), events_(registry),
      log_(logging::TavoroLoggers::getLogger(kClassName)) {}

// May follow an explicit close(): the flag there lets only the first call do the work.
HttpKubeClient::~HttpKubeClient() {
    close();
}

// The table is built once, on first use, and shared by all instances, so it holds pointers to
// members, not values. Each row gives the member, its name, the property key, the default as text
// and the help. A new setting needs a row here besides its field, and a default that also stands
// in the class, such as 60000 for httpTimeout_, has to match in both places.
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
         option(&HttpKubeClient::api_, "api", "kelpforge.kube.api", kDefaultApi,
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

const HttpKubeClient::Connection& HttpKubeClient::connection() const {
    // The flag is tested inside the guard: close() raises it before entering the same guard, so a
    // set-up either finishes before close() goes on or finds the flag and makes nothing.
    connectOnce_.run([this] {
        if (!closed_) {
            connection_ = connect();
        }
    });
    // Empty only when the client was closed before a set-up succeeded. A connection made earlier
    // is still returned after close(), so getters such as getNamespace() keep answering.
    if (!connection_) {
        throw InvalidStateError("The Kubernetes client is closed");
    }
    return *connection_;
}

HttpKubeClient::Connection HttpKubeClient::connect() const {
    Connection connection;
    // Starting values only: doConfigure() replaces both with what the resolver returns.
    connection.baseApi = api_;
    connection.nameSpace = namespaceSetting_;

    auto shared = httpClientProducer_->httpClient();
    HttpClient::Builder builder = HttpClient::newBuilder();
    // With 60000 a request gets a 60 s limit; 0 or a negative number leaves the field empty, and
    // prepareRequest() then sets none.
    if (httpTimeout_ > 0) {
        connection.timeout = std::chrono::milliseconds(httpTimeout_);
    }
    // The shared client's connect limit wins. The request time-out stands in only when there is
    // none, and with neither the builder is left as it is.
    if (auto connect = shared->connectTimeout()) {
        builder.connectTimeout(*connect);
    } else if (connection.timeout) {
        builder.connectTimeout(*connection.timeout);
    }
    builder.followRedirects(shared->followRedirects());
    builder.version(shared->version());
    builder.maxInFlight(shared->maxInFlight());
    if (auto executor = shared->executor()) {
        builder.executor(executor);
    }

    // Both calls fill in the builder, so they must come before build(), which makes the transport
    // from its TLS and proxy settings.
    doConfigure(builder, connection);
    configureProxy(builder);

    connection.transport = builder.build();
    // Each step below wraps the one before, so the last wrapper is the first to see a request. The
    // event client sits next to the transport: a request that the dry run answers itself fires no
    // event.
    auto& client = connection.client;
    client = std::make_shared<EventFiringClient>(connection.transport, *this);
    if (dryRun_) {
        // Dry run logs whatever verbose_ says, and the logger goes around the dry-run client so
        // that skipped requests are logged too.
        client = std::make_shared<http::LoggingClient>(
            log_, std::make_shared<http::DryRunClient>(client, skipDryRunForGet_),
            &SecretMasker::mask);
    } else if (verbose_) {
        client = std::make_shared<http::LoggingClient>(log_, client, &SecretMasker::mask);
    }
    // A real API server answers 429 when busy: those answers are always retried, a bounded
    // number of times (after the window when the answer asks for no pause); only the
    // client-side limit depends on the setting.
    if (rateLimiterEnabled_) {
        // The limiter is outermost in both branches, so a retried request passes through logging
        // and the event client again.
        client = std::make_shared<http::RateLimitedClient>(
            client, std::make_shared<http::RateLimiter>(rateLimiterPermits_, rateLimiterWindow_));
    } else {
        auto retrying = std::make_shared<http::RateLimitedClient>(
            client,
            std::make_shared<http::RateLimiter>(http::RateLimiter::kUnlimited, rateLimiterWindow_));
        retrying->quietRetries(true);
        client = retrying;
    }
    // In explicit mode no document was loaded. A single cluster named "default" with the resolved
    // address takes its place, so readers of getLoadedKubeConfig() still find one. This must
    // follow doConfigure(), which settles baseApi.
    const auto& clusters = connection.loadedKubeConfig.getClusters();
    if (!clusters || clusters->empty()) {
        KubeConfig::Cluster cluster;
        cluster.setServer(connection.baseApi);
        KubeConfig::NamedCluster named;
        named.setName("default");
        named.setCluster(cluster);
        KubeConfig document;
        document.setClusters(std::vector<KubeConfig::NamedCluster>{named});
        connection.loadedKubeConfig = document;
    }
    return connection;
}

void HttpKubeClient::close() {
    // The first caller does the work; a later or concurrent one returns at once, even if the first
    // is still closing.
    if (closed_.exchange(true)) {
        return;
    }
    // Waits for a set-up under way; none starts after this.
    connectOnce_.run([] {});
    // Empty when no set-up was needed or none succeeded; then there is nothing to stop.
    if (connection_) {
        connection_->client->close();
        // The transport is this service's own (not the shared one): stop its I/O thread.
        connection_->transport->close();
    }
}

// Turns the kUnset marker into an absent value, so the resolver can tell a token or context nobody
// gave from a real one. The other settings have usable defaults and are passed as they are.
KubeSettings HttpKubeClient::settings() const {
    KubeSettings settings;
    settings.api = api_;
    if (token_ != configuration::kUnset) {
        settings.token = token_;
    }
    if (context_ != configuration::kUnset) {
        settings.context = context_;
    }
    settings.nameSpace = namespaceSetting_;
    settings.validateSSL = validateSSL_;
    return settings;
}

void HttpKubeClient::doConfigure(HttpClient::Builder& builder, Connection& connection) const {
    KubeConnectionResolver resolver(settings(), log_);
    KubeConnection resolved;
    if (auto loaded = loadKubeconfig()) {
        // The resolver reads the loaded document, so it has to run before the next line moves that
        // document away.
        resolved = resolver.resolve(*loaded);
        connection.loadedKubeConfig = std::move(loaded->document);
    } else {
        resolved = resolver.resolveExplicit();
        std::string mode = util::text::trimWhitespace(kubeconfig_);
        // All three must hold: no kubeconfig named, no token and the default address. With
        // "explicit", a token or another address the user has said how to connect, and execute()
        // then adds no note to failures.
        if ((mode.empty() || mode == "auto") && token_ == configuration::kUnset &&
            api_ == kDefaultApi) {
            fs::path user =
                fs::path(configuration::ProcessSettings::get("user.home", "/home/user")) / ".kube" /
                "config";
            connection.unconfigured =
                "no kubeconfig at " + user.string() +
                " and no --kubeconfig or --kelpforge.kube.api given: " + std::string(kDefaultApi) +
                " is the default address";
        }
    }
    connection.baseApi = resolved.baseApi;
    connection.nameSpace = resolved.nameSpace;
    if (resolved.authorization) {
        // The function outlives the resolver's result, so it captures its own copy of the header.
        // Without authorization, setAuth keeps its default, which does nothing.
        std::string header = *resolved.authorization;
        connection.setAuth = [header](http::HttpRequest::Builder& request) {
            request.setHeader("Authorization", header);
        };
    }
    if (resolved.tls) {
        builder.tls(*resolved.tls);
    }
}

// Tries the readings of the setting in a fixed order: empty or "auto", "explicit", one existing
// file, inline text, then a list separated by colons. The order settles ambiguous values: an
// existing file whose name holds "apiVersion" is read as a file, not taken as text.
std::optional<LoadedKubeConfig> HttpKubeClient::loadKubeconfig() const {
    std::string value = util::text::trimWhitespace(kubeconfig_);
    std::error_code ignored;
    if (value.empty() || value == "auto") {
        fs::path home(configuration::ProcessSettings::get("user.home", "/home/user"));
        fs::path user = home / ".kube" / "config";
        // A missing user file is no error in this mode: doConfigure() goes on with the explicit
        // settings.
        if (fs::is_regular_file(user, ignored)) {
            return loadFiles({user});
        }
        return std::nullopt;
    }
    if (value == "explicit") {
        return std::nullopt;
    }
    if (fs::is_regular_file(fs::path(kubeconfig_), ignored)) {
        return loadFiles({fs::path(kubeconfig_)});
    }
    if (value.starts_with("{") || value.find("apiVersion") != std::string::npos) {
        log_->info("Using in memory kubeconfig");
        // Inline text lies in no directory, so it has no folder; messages about it use the
        // location "in-memory".
        return load({{"in-memory", value, std::nullopt}});
    }
    // A list as KUBECONFIG allows, merged as kubectl merges it; like kubectl, files of the list
    // that do not exist are skipped. When none exists it is an error: falling back to another
    // kubeconfig could reach another cluster.
    std::vector<fs::path> files;
    // Serves only the last error below: when at least one file of the list exists, the missing
    // ones are dropped without a message.
    std::string missing;
    size_t start = 0;
    // For "a.yaml:b.yaml" the first colon is at 6, which gives "a.yaml" and start 7; the next
    // search finds none, so the rest, "b.yaml", is the last item. The <= lets a trailing colon
    // bring start up to the size, where substr() returns an empty item. Empty items are skipped,
    // also the one inside "a::b".
    while (start <= kubeconfig_.size()) {
        size_t end = kubeconfig_.find(':', start);
        std::string item = kubeconfig_.substr(start, end == std::string::npos ? end : end - start);
        if (!item.empty()) {
            if (fs::is_regular_file(fs::path(item), ignored)) {
                files.emplace_back(item);
            } else {
                missing += missing.empty() ? "'" + item + "'" : ", '" + item + "'";
            }
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    if (!files.empty()) {
        return loadFiles(files);
    }
    // Has to come before the error below, which quotes names taken from the setting.
    if (mayBeText(kubeconfig_)) {
        throw InvalidArgumentError(
            "The setting 'kubeconfig' is neither an existing file nor kubeconfig text (inline "
            "text starts with '{' or holds 'apiVersion'); its value is not shown as it may hold "
            "credentials: give an existing file, inline kubeconfig text, 'auto' or 'explicit'");
    }
    throw InvalidArgumentError("No kubeconfig file found at " + missing +
                               " (setting 'kubeconfig'): give an existing file, inline "
                               "kubeconfig text, 'auto' or 'explicit'");
}

LoadedKubeConfig HttpKubeClient::loadFiles(const std::vector<fs::path>& paths) const {
    std::vector<Text> texts;
    texts.reserve(paths.size());
    for (const auto& path : paths) {
        // The folder is made absolute against the current directory: "conf/kube.yaml" read from
        // /work gives /work/conf. A file that exists but cannot be read throws here and fails the
        // whole list, before any text is parsed.
        texts.push_back({path.string(), readKubeconfig(path), fs::absolute(path).parent_path()});
    }
    return load(texts);
}

LoadedKubeConfig HttpKubeClient::load(const std::vector<Text>& texts) const {
    // Bad input stays an invalid-argument error, named by its kubeconfig: with a list of files
    // the reader's position alone does not say which one.
    auto converter = yaml2json_.get();
    std::vector<LoadedKubeConfig::Source> sources;
    sources.reserve(texts.size());
    for (const auto& text : texts) {
        json::Json document;
        try {
            document = converter->convert<json::Json>(text.content);
        } catch (const util::InvalidArgumentError& error) {
            throw util::InvalidArgumentError("Can't read '" + text.location + "': " + error.what(),
                                             std::current_exception());
        }
        // Sources keep the order of the list, and merge() receives them in that order.
        sources.push_back({text.location, std::move(document), text.folder});
    }
    LoadedKubeConfig loaded = LoadedKubeConfig::merge(sources);
    log_->info("Read kubeconfig from " + loaded.location);
    return loaded;
}

void HttpKubeClient::configureProxy(HttpClient::Builder& builder) const {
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
    // Credentials count only as a pair: with just a username or just a password, the proxy is used
    // without authentication.
    if (proxyUsername_ == configuration::kUnset || proxyPassword_ == configuration::kUnset) {
        log_->finest([] { return "No proxy authentication"; });
        builder.proxy(proxy);
        return;
    }
    // libcurl sends Basic credentials through tunnels itself; nothing process-wide to switch.
    ProxyCredentialsAuthenticator authenticator{proxyUsername_, proxyPassword_};
    // Logs the username alone; the password stays out of the messages here.
    log_->finest([&] { return "Using proxy username '" + authenticator.username + "'"; });
    proxy.username = authenticator.username;
    proxy.password = authenticator.password;
    builder.proxy(proxy);
}

http::HttpRequest HttpKubeClient::prepareRequest(http::HttpRequest::Builder builder,
                                                 const std::string& url) const {
    const Connection& connection = this->connection();
    bool absolute = url.starts_with("http:") || url.starts_with("https:");
    std::string full = absolute ? url : connection.baseApi + url;
    // Credentials go to the API server only: another scheme, host or port gets none.
    if (http::Url::sameOrigin(full, connection.baseApi)) {
        // The test above uses the full URL, so an absolute URL that points to the API server gets
        // the credentials as well.
        connection.setAuth(builder);
    }
    builder.uri(full);
    if (connection.timeout) {
        builder.timeout(*connection.timeout);
    }
    return builder.build();
}

lang::Future<http::HttpResponsePtr> HttpKubeClient::execute(http::HttpRequest::Builder builder,
                                                            const std::string& url) {
    // Runs before there is a future, so an invalid URL or a failed set-up throws from execute()
    // itself and does not arrive through the future.
    auto request = prepareRequest(std::move(builder), url);
    const Connection& connection = this->connection();
    auto sent = connection.client->sendAsync(request, http::BodyHandlers::ofString());
    if (connection.unconfigured.empty()) {
        return sent;
    }
    // A new user's first run: the failure says why this address was tried.
    return sent.exceptionally([note = connection.unconfigured](
                                  std::exception_ptr error) -> http::HttpResponsePtr {
        // Only an IoError gets the note, with its cause kept. The new exception is thrown from
        // inside a handler, so the catch (...) beside it does not see it. Any other failure ends
        // in that empty handler, and the rethrow below passes on the original error, with its
        // wrapping if it had one.
        try {
            std::rethrow_exception(util::errors::unwrap(error));
        } catch (const util::IoError& failure) {
            throw util::IoError(std::string(failure.what()) + " (" + note + ")", failure.cause());
        } catch (...) {
        }
        std::rethrow_exception(error);
    });
}

// The owner is held by plain reference: a client obtained from getClient() must not send once the
// HttpKubeClient is destroyed.
HttpKubeClient::EventFiringClient::EventFiringClient(std::shared_ptr<http::HttpClient> delegate,
                                                     const HttpKubeClient& owner)
    : DelegatingClient(std::move(delegate)), owner_(owner) {}

lang::Future<http::HttpResponsePtr>
HttpKubeClient::EventFiringClient::sendAsync(const http::HttpRequest& request,
                                             const http::BodyHandlerPtr& handler) {
    // Comes before the transport gets the request, so the event is raised also for requests that
    // then fail.
    owner_.events_.fire(event::OnKubeRequest{request, std::nullopt, std::nullopt});
    // The transport completes its results on its executor (the HTTP worker pool), so callers'
    // continuations already run there.
    return DelegatingClient::sendAsync(request, handler);
}

} // namespace kelpforge::core::kube
