#include "ApiServer.hpp"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <stdexcept>

namespace kelpforge::testsupport::apiserver {
namespace {

// A pool that starts a thread whenever a connection finds none idle, up to a bound: cpp-httplib
// holds a thread per kept-alive connection, and clients open hundreds of them at once.
class ElasticPool : public httplib::TaskQueue {
public:
    explicit ElasticPool(size_t maxThreads) : maxThreads_(maxThreads) {}

    void enqueue(std::function<void()> job) override {
        std::lock_guard guard(mutex_);
        jobs_.push_back(std::move(job));
        if (jobs_.size() > idle_ && workers_.size() < maxThreads_) {
            workers_.emplace_back([this] { work(); });
        } else {
            ready_.notify_one();
        }
    }

    void shutdown() override {
        {
            std::lock_guard guard(mutex_);
            shutdown_ = true;
        }
        ready_.notify_all();
        // Only the listening thread enqueues and shuts down, so workers_ no longer grows.
        for (auto& worker : workers_) {
            worker.join();
        }
    }

private:
    void work() {
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ++idle_;
                ready_.wait(lock, [this] { return shutdown_ || !jobs_.empty(); });
                --idle_;
                if (jobs_.empty()) {
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    const size_t maxThreads_;
    std::mutex mutex_; // guards jobs_, idle_, shutdown_, workers_
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> workers_;
    size_t idle_ = 0;
    bool shutdown_ = false;
};

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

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

int portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return -1;
}

} // namespace

std::optional<std::string> JournalEntry::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoreCase(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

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
    // A dropped connection makes the next write fail; that must not end the process.
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        signal(SIGPIPE, SIG_IGN);
    }
    latencyMillis_ = options_.latency.count();
    if (options_.tls) {
        Tls tls = *options_.tls;
        server_ = std::make_unique<httplib::SSLServer>([tls](SSL_CTX& context) {
            if (SSL_CTX_use_certificate_chain_file(&context, tls.certificate.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(&context, tls.privateKey.c_str(), SSL_FILETYPE_PEM) !=
                    1 ||
                SSL_CTX_check_private_key(&context) != 1) {
                return false;
            }
            SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION);
            if (tls.clientCa) {
                if (SSL_CTX_load_verify_locations(&context, tls.clientCa->c_str(), nullptr) != 1) {
                    return false;
                }
                SSL_CTX_set_client_CA_list(&context,
                                           SSL_load_client_CA_file(tls.clientCa->c_str()));
                // A missing or bad certificate still completes the handshake, so the request
                // is answered 401 as a real server does; the verdict is read per request.
                SSL_CTX_set_verify(&context, SSL_VERIFY_PEER,
                                   [](int, X509_STORE_CTX*) { return 1; });
                SSL_CTX_set_purpose(&context, X509_PURPOSE_SSL_CLIENT);
            }
            return true;
        });
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    if (!server_->is_valid()) {
        throw std::runtime_error("API server stand-in: cannot load the TLS certificate or key");
    }
    size_t maxThreads = static_cast<size_t>(std::max(1, options_.maxThreads));
    server_->new_task_queue = [maxThreads] { return new ElasticPool(maxThreads); };
    server_->set_keep_alive_max_count(1000000);
    server_->set_keep_alive_timeout(options_.keepAliveTimeoutSeconds);
    server_->set_tcp_nodelay(true);
    auto handler = [this](const httplib::Request& in, httplib::Response& out) { serve(in, out); };
    const std::string any = ".*";
    server_->Get(any, handler);
    server_->Post(any, handler);
    server_->Put(any, handler);
    server_->Patch(any, handler);
    server_->Delete(any, handler);
    server_->Options(any, handler);

    // cpp-httplib listens with a backlog of 5, too short for a burst of clients: the listening
    // socket is caught here and listens again with room for them.
    int listening = -1;
    server_->set_socket_options([&listening](socket_t socket) {
        int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (listening < 0) {
            listening = socket;
        }
    });
    if (options_.port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
    } else if (server_->bind_to_port("127.0.0.1", options_.port)) {
        port_ = options_.port;
    }
    if (port_ <= 0) {
        throw std::runtime_error("API server stand-in: cannot listen on 127.0.0.1:" +
                                 std::to_string(options_.port));
    }
    if (listening >= 0) {
        ::listen(listening, 4096);
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

ApiServer::~ApiServer() {
    {
        std::lock_guard guard(stopMutex_);
        stopping_ = true;
    }
    stopped_.notify_all();
    server_->stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string ApiServer::baseUrl() const {
    return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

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

void ApiServer::clearJournal() {
    std::lock_guard guard(mutex_);
    journal_.clear();
}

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

void ApiServer::pause(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) {
        return;
    }
    std::unique_lock lock(stopMutex_);
    stopped_.wait_for(lock, duration, [this] { return stopping_; });
}

bool ApiServer::authenticated(const httplib::Request& in) const {
    bool certificates = options_.tls && options_.tls->clientCa;
    if (!options_.token && !certificates) {
        return true;
    }
    if (options_.token) {
        std::string expected = "Bearer " + *options_.token;
        std::string given = in.get_header_value("Authorization");
        if (given.size() == expected.size() &&
            CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0) {
            return true;
        }
    }
    if (certificates && in.ssl != nullptr) {
        return SSL_get0_peer_certificate(in.ssl) != nullptr &&
               SSL_get_verify_result(in.ssl) == X509_V_OK;
    }
    return false;
}

void ApiServer::dropConnection(const httplib::Request& in, int serverPort) {
    if (in.ssl != nullptr) {
        ::shutdown(SSL_get_fd(in.ssl), SHUT_RDWR);
        return;
    }
    // cpp-httplib does not hand its socket to handlers: find it by its two ports.
    std::error_code error;
    for (const auto& link : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        int fd = -1;
        try {
            fd = std::stoi(link.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_storage local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) == 0 &&
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0 &&
            portOf(local) == serverPort && portOf(peer) == in.remote_port) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

bool ApiServer::watch(const StoreRequest& request, httplib::Response& out) {
    auto initial = store_.matching(request);
    if (!initial) {
        return false;
    }
    struct State {
        std::map<std::string, Json> known; // by namespace and name
        std::vector<std::string> pending;  // event lines not yet written
        std::chrono::steady_clock::time_point end;
    };
    auto keyOf = [](const Json& object) {
        return object["metadata"].value("namespace", "") + "/" +
               object["metadata"].value("name", "");
    };
    auto event = [](const char* type, const Json& object) {
        return Json{{"type", type}, {"object", object}}.dump() + "\n";
    };
    auto state = std::make_shared<State>();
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
        if (since.empty() || since == "0") {
            state->pending.push_back(event("ADDED", object));
        } else if (std::stoull(version) > std::stoull(since)) {
            state->pending.push_back(event("MODIFIED", object));
        }
    }
    // This media type also keeps cpp-httplib from compressing the stream, which would hold
    // events back until the watch ends.
    out.set_chunked_content_provider(
        "application/json;stream=watch",
        [this, request, state, keyOf, event](size_t, httplib::DataSink& sink) {
            for (const auto& line : state->pending) {
                if (!sink.write(line.data(), line.size())) {
                    return false;
                }
            }
            state->pending.clear();
            {
                std::lock_guard guard(stopMutex_);
                if (stopping_ || std::chrono::steady_clock::now() >= state->end) {
                    sink.done();
                    return true;
                }
            }
            pause(std::chrono::milliseconds(50));
            auto now = store_.matching(request);
            std::map<std::string, Json> current;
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
            for (const auto& [key, object] : state->known) {
                if (current.count(key) == 0) {
                    state->pending.push_back(event("DELETED", object));
                }
            }
            state->known = std::move(current);
            return true;
        });
    return true;
}

void ApiServer::serve(const httplib::Request& in, httplib::Response& out) {
    JournalEntry entry;
    entry.method = in.method;
    size_t question = in.target.find('?');
    entry.path = in.target.substr(0, question);
    entry.query = question == std::string::npos ? "" : in.target.substr(question + 1);
    for (const auto& [name, value] : in.headers) {
        // cpp-httplib adds these itself; they were not sent.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
            name == "LOCAL_PORT") {
            continue;
        }
        entry.headers.emplace_back(name, value);
    }
    entry.body = in.body;
    entry.inFlight = ++inFlight_;
    {
        std::lock_guard guard(mutex_);
        entry.order = ++order_;
        journal_.push_back(entry);
    }
    pause(std::chrono::milliseconds(latencyMillis_.load()));

    Answer answer;
    if (!authenticated(in)) {
        answer = statusAnswer(401, "Unauthorized", "Unauthorized");
    } else if (auto script = scripted(in.method, entry.path, in.target)) {
        answer = *script;
    } else if (StoreRequest request{in.method, entry.path, parseQuery(entry.query),
                                    in.get_header_value("Content-Type"), in.body};
               in.method == "GET" &&
               (request.query["watch"] == "true" || request.query["watch"] == "1") &&
               watch(request, out)) {
        answer.status = 200;
        answer.contentType.clear();
    } else {
        try {
            answer = store_.handle(request);
        } catch (const std::exception& e) {
            answer = statusAnswer(500, "InternalError",
                                  std::string("Internal error occurred: ") + e.what());
        }
    }
    pause(answer.delay);
    if (answer.drop) {
        dropConnection(in, port_);
        entry.dropped = true;
        out.status = 500;
    } else {
        out.status = answer.status;
        for (const auto& [name, value] : answer.headers) {
            out.headers.emplace(name, value);
        }
        if (!answer.contentType.empty()) {
            out.set_content(answer.body, answer.contentType.c_str());
        }
        entry.status = answer.status;
    }
    {
        std::lock_guard guard(mutex_);
        for (auto it = journal_.rbegin(); it != journal_.rend(); ++it) {
            if (it->order == entry.order) {
                it->status = entry.status;
                it->dropped = entry.dropped;
                break;
            }
        }
    }
    --inFlight_;
    if (options_.onAnswered) {
        options_.onAnswered(entry);
    }
}

} // namespace kelpforge::testsupport::apiserver
