#pragma once

#include "Answer.hpp"
#include "ObjectStore.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;

namespace kelpforge::testsupport::apiserver {

// One request as it reached the stand-in.
struct JournalEntry {
    std::uint64_t order = 0; // 1 for the first request
    std::string method;
    std::string path;  // raw, as sent
    std::string query; // raw, after "?", as sent ("" when none)
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int inFlight = 0; // requests being served when this one arrived, itself included
    int status = 0;   // the answer's status; 0 while unanswered or when dropped
    bool dropped = false;
    std::string clientSubject; // RFC 2253 subject of the client certificate presented, if any

    // The first value of a header, name compared ignoring case.
    std::optional<std::string> header(const std::string& name) const;
    // Path and query as sent.
    std::string target() const { return query.empty() ? path : path + "?" + query; }
    Json toJson() const;
};

struct Incoming;
struct Outgoing;
class Serving;

// A stand-in for the Kubernetes API server on 127.0.0.1: plain HTTP or HTTPS, authentication
// by bearer token or client certificate, discovery, an object store with the REST semantics
// of a real server, a journal of every request, scripted answers, a latency setting and an
// in-flight limit. One event loop serves every connection and a few workers answer, so
// thousands of objects and connections cost no thread each.
class ApiServer {
public:
    struct Tls {
        std::filesystem::path certificate; // PEM server certificate (chain)
        std::filesystem::path privateKey;
        // When set, a client certificate issued by this authority authenticates.
        std::optional<std::filesystem::path> clientCa;
        // With a client authority: a handshake without a good client certificate fails (counted
        // by failedHandshakes()) instead of going on to a 401.
        bool requireClientCertificate = false;
    };
    struct Options {
        std::optional<Tls> tls;
        // When set, "Authorization: Bearer <token>" authenticates. With neither a token nor a
        // client authority, every request is served.
        std::optional<std::string> token;
        int port = 0; // 0: any free port
        // The listening socket's backlog: a short one plays a server slow to accept.
        int listenBacklog = 4096;
        // The threads that answer; connections and latencies hold none.
        int workers = 4;
        int keepAliveTimeoutSeconds = 2;
        std::chrono::milliseconds latency{0};
        // Requests served at once beyond which, as a real server does, the next ones are
        // answered 429 with "Retry-After: 1" and a Status (watches do not count); 0: no limit.
        int maxInFlight = 400;
        // Called when a request has been answered (or dropped), on the serving thread.
        std::function<void(const JournalEntry&)> onAnswered;
        // When set, answers every authenticated request that no script answers, instead of the
        // object store: a test that only needs a server to talk to.
        std::function<Answer(const JournalEntry&)> handler;
    };

    ApiServer();
    explicit ApiServer(Options options);
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:<port>" (http without TLS), without a trailing "/".
    std::string baseUrl() const;

    ObjectStore& store() { return store_; }
    void seed(Json object) { store_.seed(std::move(object)); }

    // Answers for requests of this method and raw path (with "?query" when given, the raw
    // target must match), used in order before the store is asked; once used up, the store
    // answers again, unless `repeatLast`.
    void script(const std::string& method, const std::string& path, std::vector<Answer> answers,
                bool repeatLast = false);
    void clearScripts();

    // Added before every answer, to model a remote server's round trip.
    void setLatency(std::chrono::milliseconds latency);

    std::vector<JournalEntry> journal() const;
    size_t journalSize() const;
    void clearJournal();
    // TLS handshakes that failed (a required client certificate missing or bad, a client that
    // refused the server's certificate).
    int failedHandshakes() const;

private:
    struct Script {
        std::vector<Answer> answers;
        size_t next = 0;
        bool repeatLast = false;
    };

    Outgoing serve(const Incoming& in);
    bool authenticated(const Incoming& in) const;
    std::optional<Answer> scripted(const std::string& method, const std::string& path,
                                   const std::string& target);
    // Streams watch events for a collection until the watch times out or the server stops.
    bool watch(const StoreRequest& request, Outgoing& out);

    Options options_;
    ObjectStore store_;
    ssl_ctx_st* context_ = nullptr;
    std::unique_ptr<Serving> serving_;
    int port_ = 0;
    std::atomic<int> inFlight_{0};
    std::atomic<long long> latencyMillis_{0};

    mutable std::mutex mutex_; // guards journal_, scripts_, order_
    std::vector<JournalEntry> journal_;
    std::map<std::string, Script> scripts_; // by method + " " + path or target
    std::uint64_t order_ = 0;

    std::mutex stopMutex_; // guards stopping_
    bool stopping_ = false;
};

} // namespace kelpforge::testsupport::apiserver
