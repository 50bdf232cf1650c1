/*
 * Runs an HTTP or HTTPS API server inside a test program. Serving handles the connections and
 * calls serve() for each request, which journals it, picks one source for the answer and returns
 * an Outgoing. The callbacks in that Outgoing run later: stream feeds a watch, and sent completes
 * the journal entry and lowers the in-flight count. One mutex guards the journal and the scripts,
 * and another guards the stop flag that ends watches. Shutdown has to end Serving before the state
 * its callbacks use goes away.
 */
#include "ApiServer.hpp"

#include "Serving.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <stdexcept>

namespace kelpforge::testsupport::apiserver {
namespace {

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Turns "a%2Fb+c" into "a/b c". A percent sign without two hex digits after it is kept as it
// stands, so "100%" comes back unchanged.
std::string decodeQueryPart(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(text[i + 1]) &&
                   std::isxdigit(text[i + 2])) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits before decoding, so an encoded & or = stays inside its value. The first of several equal
// names wins, and a name without = gets an empty value: "a=1&a=2&b" gives a as "1" and b as "".
// Parts without a name are dropped, such as the empty one after a trailing &.
std::map<std::string, std::string> parseQuery(const std::string& query) {
    std::map<std::string, std::string> values;
    size_t start = 0;
    while (start <= query.size() && !query.empty()) {
        size_t end = query.find('&', start);
        std::string pair = query.substr(start, end == std::string::npos ? end : end - start);
        size_t equals = pair.find('=');
        std::string name = decodeQueryPart(pair.substr(0, equals));
        std::string value =
            equals == std::string::npos ? "" : decodeQueryPart(pair.substr(equals + 1));
        if (!name.empty()) {
            values.emplace(name, value);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return values;
}

} // namespace

// Names match in any letter case, and the first match wins when a header is repeated.
std::optional<std::string> JournalEntry::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoreCase(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

// Headers become a list of pairs rather than an object, so repeated names and their order survive.
Json JournalEntry::toJson() const {
    Json headerList = Json::array();
    for (const auto& [name, value] : headers) {
        headerList.push_back(Json::array({name, value}));
    }
    return Json{{"order", order},       {"method", method},      {"path", path},
                {"query", query},       {"headers", headerList}, {"body", body},
                {"inFlight", inFlight}, {"status", status},      {"dropped", dropped}};
}

ApiServer::ApiServer() : ApiServer(Options{}) {}

ApiServer::ApiServer(Options options) : options_(std::move(options)) {
    // TLS writes to a connection the client dropped must not end the process.
    struct sigaction current {};
    // Only the default action is replaced; a handler the program has installed stays in place.
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        signal(SIGPIPE, SIG_IGN);
    }
    latencyMillis_ = options_.latency.count();
    if (options_.tls) {
        const Tls& tls = *options_.tls;
        context_ = SSL_CTX_new(TLS_server_method());
        if (context_ == nullptr ||
            SSL_CTX_use_certificate_chain_file(context_, tls.certificate.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context_, tls.privateKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(context_) != 1) {
            // The destructor doesn't run when this constructor throws, so each failing path frees
            // the context itself. Freeing a null context does nothing.
            SSL_CTX_free(context_);
            throw std::runtime_error("API server stand-in: cannot load the TLS certificate or key");
        }
        SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
        if (tls.clientCa) {
            if (SSL_CTX_load_verify_locations(context_, tls.clientCa->c_str(), nullptr) != 1) {
                SSL_CTX_free(context_);
                throw std::runtime_error("API server stand-in: cannot load the client authority");
            }
            // This list only tells clients which authorities are accepted; the trust itself comes
            // from the locations loaded above. The context takes ownership of the list.
            SSL_CTX_set_client_CA_list(context_, SSL_load_client_CA_file(tls.clientCa->c_str()));
            if (tls.requireClientCertificate) {
                SSL_CTX_set_verify(context_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                                   nullptr);
            } else {
                // A missing or bad certificate still completes the handshake, so the request
                // is answered 401 as a real server does; the verdict is read per request.
                SSL_CTX_set_verify(context_, SSL_VERIFY_PEER,
                                   [](int, X509_STORE_CTX*) { return 1; });
            }
            // Verification then also checks the certificate's purpose, so one issued for server
            // use alone doesn't pass as a client's.
            SSL_CTX_set_purpose(context_, X509_PURPOSE_SSL_CLIENT);
        }
    }
    Serving::Options serving;
    serving.tls = context_;
    serving.port = options_.port;
    serving.backlog = options_.listenBacklog;
    serving.workers = options_.workers;
    serving.keepAliveTimeoutSeconds = options_.keepAliveTimeoutSeconds;
    try {
        serving_ =
            std::make_unique<Serving>(serving, [this](const Incoming& in) { return serve(in); });
    } catch (...) {
        SSL_CTX_free(context_);
        throw;
    }
    port_ = serving_->port();
}

ApiServer::~ApiServer() {
    {
        // The stream callbacks read the flag under the same mutex, so each open watch ends at its
        // next call.
        std::lock_guard guard(stopMutex_);
        stopping_ = true;
    }
    // First: its last callbacks still use the journal and the store.
    serving_.reset();
    SSL_CTX_free(context_);
}

int ApiServer::failedHandshakes() const {
    return serving_->failedHandshakes();
}

std::string ApiServer::baseUrl() const {
    return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Replaces an earlier script for the same method and path and starts at its first answer. The path
// may include a query string, since scripted() looks up the full target too.
void ApiServer::script(const std::string& method, const std::string& path,
                       std::vector<Answer> answers, bool repeatLast) {
    std::lock_guard guard(mutex_);
    scripts_[method + " " + path] = Script{std::move(answers), 0, repeatLast};
}

void ApiServer::clearScripts() {
    std::lock_guard guard(mutex_);
    scripts_.clear();
}

void ApiServer::setLatency(std::chrono::milliseconds latency) {
    latencyMillis_ = latency.count();
}

std::vector<JournalEntry> ApiServer::journal() const {
    std::lock_guard guard(mutex_);
    return journal_;
}

size_t ApiServer::journalSize() const {
    std::lock_guard guard(mutex_);
    return journal_.size();
}

// Requests still in flight lose their entry here: their sent callback then finds nothing to
// update, but still lowers the count and calls onAnswered. The order numbers go on counting.
void ApiServer::clearJournal() {
    std::lock_guard guard(mutex_);
    journal_.clear();
}

// Takes the next scripted answer, trying the full target before the bare path. For
// "/pods?limit=1", a script for exactly that comes first; once it is used up without repeatLast,
// one for "/pods" gets its turn. With nothing left, the result is empty and serve() moves on to
// its other sources.
std::optional<Answer> ApiServer::scripted(const std::string& method, const std::string& path,
                                          const std::string& target) {
    std::lock_guard guard(mutex_);
    for (const auto& key : {method + " " + target, method + " " + path}) {
        auto found = scripts_.find(key);
        if (found == scripts_.end()) {
            continue;
        }
        Script& script = found->second;
        if (script.next < script.answers.size()) {
            return script.answers[script.next++];
        }
        if (script.repeatLast && !script.answers.empty()) {
            return script.answers.back();
        }
    }
    return std::nullopt;
}

// With neither a token nor a client authority configured, everyone is let in. With both, either
// the right token or a verified certificate is enough.
bool ApiServer::authenticated(const Incoming& in) const {
    bool certificates = options_.tls && options_.tls->clientCa;
    if (!options_.token && !certificates) {
        return true;
    }
    if (options_.token) {
        std::string expected = "Bearer " + *options_.token;
        std::string given = in.header("Authorization");
        // CRYPTO_memcmp reads the same number of bytes from both strings, so the sizes must be
        // equal first.
        if (given.size() == expected.size() &&
            CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0) {
            return true;
        }
    }
    return certificates && in.clientVerified;
}

// Sets up a watch by comparing snapshots of the store, which needs no change notifications. When
// the store has no match result for the request, it returns false with out untouched, and serve()
// lets the store answer instead.
bool ApiServer::watch(const StoreRequest& request, Outgoing& out) {
    auto initial = store_.matching(request);
    if (!initial) {
        return false;
    }
    // Shared by pointer, because the stream callback goes on using it after watch() has returned.
    struct State {
        std::map<std::string, Json> known; // by namespace and name
        std::vector<std::string> pending;  // event lines not yet written
        std::chrono::steady_clock::time_point end;
    };
    // Gives "default/web" for a namespaced object, and "/web" for one without a namespace.
    auto keyOf = [](const Json& object) {
        return object["metadata"].value("namespace", "") + "/" +
               object["metadata"].value("name", "");
    };
    // Each event is one JSON object on a line of its own, and the line break marks its end.
    auto event = [](const char* type, const Json& object) {
        return Json{{"type", type}, {"object", object}}.dump() + "\n";
    };
    auto state = std::make_shared<State>();
    // The number of seconds a watch lasts when the request gives none or one that can't be parsed.
    long long timeout = 1800;
    if (auto it = request.query.find("timeoutSeconds"); it != request.query.end()) {
        try {
            timeout = std::stoll(it->second);
        } catch (const std::exception&) {
        }
    }
    state->end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    std::string since;
    if (auto it = request.query.find("resourceVersion"); it != request.query.end()) {
        since = it->second;
    }
    for (const auto& object : *initial) {
        state->known[keyOf(object)] = object;
        std::string version = object["metadata"].value("resourceVersion", "0");
        // Without a starting version, each existing object is told as ADDED. Otherwise only newer
        // ones are told: from version 9, an object at 10 is sent and one at 9 is not. The
        // comparison is numeric because as text "10" would sort before "9".
        if (since.empty() || since == "0") {
            state->pending.push_back(event("ADDED", object));
        } else if (std::stoull(version) > std::stoull(since)) {
            state->pending.push_back(event("MODIFIED", object));
        }
    }
    out.status = 200;
    out.headers.emplace_back("Content-Type", "application/json;stream=watch");
    // Called every 50 ms by the serving loop: what changed since the last call.
    out.stream = [this, request, state, keyOf, event](std::string& chunk) {
        // Writes what the previous call found, or the initial events on the first call. This comes
        // before the check for the end, so lines already found still go out with the last chunk.
        for (const auto& line : state->pending) {
            chunk += line;
        }
        state->pending.clear();
        {
            std::lock_guard guard(stopMutex_);
            if (stopping_ || std::chrono::steady_clock::now() >= state->end) {
                return false;
            }
        }
        auto now = store_.matching(request);
        std::map<std::string, Json> current;
        // A missing result counts as an empty one, so all known objects are then told as DELETED.
        for (const auto& object : now ? *now : std::vector<Json>{}) {
            current[keyOf(object)] = object;
        }
        for (const auto& [key, object] : current) {
            auto old = state->known.find(key);
            if (old == state->known.end()) {
                state->pending.push_back(event("ADDED", object));
            } else if (old->second["metadata"]["resourceVersion"] !=
                       object["metadata"]["resourceVersion"]) {
                state->pending.push_back(event("MODIFIED", object));
            }
        }
        // The store no longer has the object, so the event carries its last known state.
        for (const auto& [key, object] : state->known) {
            if (current.count(key) == 0) {
                state->pending.push_back(event("DELETED", object));
            }
        }
        // The snapshot becomes the base for the next call. Several changes to one object between
        // two calls therefore show up as a single event.
        state->known = std::move(current);
        return true;
    };
    return true;
}

// Runs once per request and doesn't wait or write itself: the delay, the body or stream and the
// closing steps all travel back in the Outgoing.
Outgoing ApiServer::serve(const Incoming& in) {
    JournalEntry entry;
    entry.method = in.method;
    size_t question = in.target.find('?');
    entry.path = in.target.substr(0, question);
    entry.query = question == std::string::npos ? "" : in.target.substr(question + 1);
    entry.headers = in.headers;
    entry.body = in.body;
    entry.clientSubject = in.clientSubject;
    // The count includes this request and is lowered only in the sent callback, so an open watch
    // counts for as long as it runs.
    entry.inFlight = ++inFlight_;
    {
        std::lock_guard guard(mutex_);
        entry.order = ++order_;
        // Journaled before an answer is chosen, so refused and unauthorized requests appear too;
        // status and dropped are filled in by the sent callback.
        journal_.push_back(entry);
    }
    StoreRequest request{in.method, entry.path, parseQuery(entry.query), in.header("Content-Type"),
                         in.body};
    bool watching =
        in.method == "GET" && (request.query["watch"] == "true" || request.query["watch"] == "1");
    // A real server refuses at once, before any work: no latency for the refused.
    bool refused = !watching && options_.maxInFlight > 0 && entry.inFlight > options_.maxInFlight;

    Outgoing out;
    Answer answer;
    bool streaming = false;
    // The first source that applies wins. Scripts come before the handler, and the handler before
    // the store, so once a handler is set the store gets no requests from here.
    if (refused) {
        answer = statusAnswer(429, "TooManyRequests", "Too many requests, please try again later.",
                              Json{{"retryAfterSeconds", 1}});
        answer.headers.emplace_back("Retry-After", "1");
    } else if (!authenticated(in)) {
        answer = statusAnswer(401, "Unauthorized", "Unauthorized");
    } else if (auto script = scripted(in.method, entry.path, in.target)) {
        answer = *script;
    } else if (options_.handler) {
        answer = options_.handler(entry);
    } else if (watching && watch(request, out)) {
        streaming = true;
    } else {
        try {
            answer = store_.handle(request);
        } catch (const std::exception& e) {
            answer = statusAnswer(500, "InternalError",
                                  std::string("Internal error occurred: ") + e.what());
        }
    }
    if (!streaming) {
        out.status = answer.status;
        out.headers = answer.headers;
        // An empty contentType leaves the header out, or leaves it to the answer's own headers.
        if (!answer.contentType.empty()) {
            out.headers.emplace_back("Content-Type", answer.contentType);
        }
        out.body = answer.document ? answer.document->dump() : std::move(answer.body);
        out.drop = answer.drop;
        auto latency = refused ? std::chrono::milliseconds(0)
                               : std::chrono::milliseconds(latencyMillis_.load());
        // The delays add up: a latency of 50 ms and a scripted delay of 200 ms hold the answer
        // back for 250 ms.
        out.delay = latency + answer.delay;
    }
    // Works on its own copy of the entry, as the journal may grow or be cleared before the answer
    // is written. An answer that was dropped or couldn't be written is recorded with status 0.
    out.sent = [this, entry, status = out.status, drop = out.drop](bool written) mutable {
        entry.dropped = drop || !written;
        entry.status = entry.dropped ? 0 : status;
        {
            std::lock_guard guard(mutex_);
            // Entries are in arrival order: the one answered is found near the end.
            for (auto it = journal_.rbegin(); it != journal_.rend(); ++it) {
                if (it->order == entry.order) {
                    it->status = entry.status;
                    it->dropped = entry.dropped;
                    break;
                }
            }
        }
        --inFlight_;
        // Called after the mutex is released and the count lowered, so the callback can read the
        // journal without a deadlock and finds this entry complete.
        if (options_.onAnswered) {
            options_.onAnswered(entry);
        }
    };
    return out;
}

} // namespace kelpforge::testsupport::apiserver
