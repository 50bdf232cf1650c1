/*
 * Runs HTTP exchanges through libcurl's multi interface on one I/O thread per client, started with
 * the first request. sendAsync reads the body on the caller's thread, queues a Transfer under
 * mutex_ and returns its future. The loop admits it within its origin's bound, and the callbacks
 * collect status, headers and body. finish then starts the same transfer again for a redirect, or
 * records a completion that flushCompleted hands to the executor. active_, idleHandles_ and
 * origins_ have no lock, so other threads must leave them alone while the loop runs.
 */
#include "core/http/CurlHttpClient.hpp"

#include "core/http/Url.hpp"
#include "core/lang/ThreadPool.hpp"
#include "core/lang/WorkerThread.hpp"
#include "core/util/Errors.hpp"
#include "core/util/OpenSsl.hpp"
#include "core/util/Text.hpp"
#include "core/util/ThreadName.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace kelpforge::core::http {
namespace {

// A URL as error messages quote it: without credentials, and cut when huge, so that one bad
// request does not flood a CI log with the whole of it (twice, with the cause).
std::string shownUrl(const std::string& uri) {
    // Redaction runs before the cut, so it sees the whole URL. A redacted URL of 3000 characters
    // shows its first 2048 and then "... (3000 characters)"; one of exactly 2048 is shown whole.
    constexpr size_t kShown = 2048;
    std::string shown = Url::redacted(uri);
    if (shown.size() <= kShown) {
        return shown;
    }
    return shown.substr(0, kShown) + "... (" + std::to_string(shown.size()) + " characters)";
}

// Counted per exchange: after five followed redirects, a sixth one ends the exchange with an error
// in finish.
constexpr int kMaxRedirects = 5;

// Scheme, host and port as written, in lower case: the key of an origin's in-flight bound. Cheap,
// since it is taken for every exchange; two spellings of one origin only get a bound each.
std::string originKey(const std::string& uri) {
    size_t scheme = uri.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = uri.find_first_of("/?#", start);
    return util::text::toLower(uri.substr(0, end));
}
// Headers libcurl adds of its own that the request does not carry unless it sets them.
constexpr const char* kRemovedHeaders[] = {"Accept", "Content-Type", "Expect"};

// The function-local static runs curl_global_init once per process, even when two clients open
// their transports at the same moment.
void initCurlOnce() {
    static const bool initialised = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)initialised;
}

// Other 3xx answers, such as 300 and 304, are left out and so reach the caller as ordinary
// responses.
bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string lowerScheme(const std::string& uri) {
    return util::text::toLower(uri.substr(0, uri.find(':')));
}

// Header lines: blanks and tabs before a value, line ends after it.
std::string trimHeader(std::string_view text) {
    return util::text::trimEnd(util::text::trimStart(text, " \t"), " \t\r\n");
}

// The Location resolved against the URI it answered; absent when it is no http(s) URL.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
    CURLU* url = curl_url();
    std::optional<std::string> result;
    if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(url, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) == CURLUE_OK) {
        char* value = nullptr;
        if (curl_url_get(url, CURLUPART_URL, &value, 0) == CURLUE_OK) {
            // libcurl allocated the text, so it is copied and then given back with curl_free.
            result = std::string(value);
            curl_free(value);
        }
    }
    curl_url_cleanup(url);
    if (result) {
        auto scheme = lowerScheme(*result);
        // A target such as an ftp URL is refused here; headersComplete then passes the 3xx answer
        // on as the response.
        if (scheme != "http" && scheme != "https") {
            return std::nullopt;
        }
    }
    return result;
}

// No cipher is passed, so the PEM comes out unencrypted: newHandle gives libcurl no passphrase to
// open it with.
std::string keyToPem(EVP_PKEY* key) {
    util::openssl::Bio bio(BIO_new(BIO_s_secmem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw util::InvalidArgumentError("Can't use the client private key: it can't be encoded");
    }
    return util::openssl::text(bio.get());
}

} // namespace

// Everything an exchange needs after it was handed over: the I/O thread's loop runs on it.
struct CurlHttpClient::Engine : std::enable_shared_from_this<Engine> {
    explicit Engine(const HttpClient::Builder::Values& values);
    ~Engine();

    void close();
    lang::Future<HttpResponsePtr> sendAsync(const HttpRequest& request,
                                            const BodyHandlerPtr& handler);
    void openTransport();
    void loop();
    void* newHandle();
    void startTransfer(Transfer& transfer);
    void finish(Transfer* transfer, int code);
    void deliver(lang::Promise<HttpResponsePtr> promise, HttpResponsePtr response,
                 std::exception_ptr error);
    void release(Transfer* transfer);
    void flushCompleted();

    // A settled exchange: with error set the promise fails, otherwise it completes with response.
    struct Completion {
        lang::Promise<HttpResponsePtr> promise;
        HttpResponsePtr response;
        std::exception_ptr error;
    };

    HttpClient::Builder::Values values_;
    std::string keyPem_; // the client key as PEM, kept for the whole life of the client

    // Opened with the first request: a command that builds a client and never sends (process,
    // lint) does not load libcurl. Written under mutex_ before the I/O thread starts.
    void* multi_ = nullptr;
    void* plainHeaders_ = nullptr; // the header list of a request without headers
    std::mutex mutex_;             // guards incoming_, started_, closed_ and the I/O thread's start
    std::deque<std::unique_ptr<Transfer>> incoming_;
    bool started_ = false;
    bool closed_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> polling_{false}; // the I/O thread is (about to be) waiting in poll
    // The thread's function holds a shared_ptr to the engine, so the engine outlives the loop;
    // close is what makes the loop end.
    lang::WorkerThread io_;
    // Owned by the I/O thread only.
    std::vector<std::unique_ptr<Transfer>> active_;
    // Easy handles detached from multi_ and kept for reuse with their per-client options set.
    std::vector<void*> idleHandles_;
    std::vector<Completion> completed_; // finished exchanges not yet handed to the executor
    size_t maxConnects_ = 8;            // the connection cache's size: the most ever in flight
    // Per origin, while it has exchanges: how many are in libcurl, and those waiting for a place.
    struct Origin {
        // Counted up before begin runs and given back by leave, which drops the map entry once it
        // reaches zero.
        size_t running = 0;
        std::deque<std::unique_ptr<Transfer>> waiting;
    };
    std::map<std::string, Origin> origins_;
    // Hands the transfer to libcurl, or queues it behind its origin's bound.
    void admit(std::unique_ptr<Transfer> transfer);
    // A transfer of the origin ended: the next one waiting takes its place.
    void leave(const std::string& origin);
    // Expects the transfer's place at its origin to be counted already; a start that fails gives
    // the place back.
    void begin(std::unique_ptr<Transfer> transfer);
};

// One exchange, from the first request to the final response, across redirects.
struct CurlHttpClient::Transfer {
    // Replaced on each followed redirect, so it names the URL of the current attempt.
    HttpRequest request;
    BodyHandlerPtr handler;
    std::string origin; // whose in-flight bound it counts against, across redirects
    lang::Promise<HttpResponsePtr> promise;
    // libcurl reads this buffer without copying it, so it must stay unchanged while an attempt
    // runs.
    std::string requestBody;
    bool hasBody = false;
    int redirects = 0;

    // Per attempt.
    CURL* easy = nullptr;
    // Owned by the transfer; stays null when the request has no headers and uses the shared
    // plainHeaders_.
    curl_slist* headerList = nullptr;
    int status = 0;
    HttpVersion version = HttpVersion::HTTP_1_1;
    HttpHeaders headers;
    // Set when the answer is a redirect to follow: its body is dropped and finish starts the next
    // attempt.
    bool following = false;
    std::string redirectTarget;
    std::unique_ptr<BodySubscriber> subscriber;
    // Exceptions must not pass through libcurl's C code, so the callbacks park them here and
    // finish reports them.
    std::exception_ptr callbackError;
    Redirect policy = Redirect::NEVER;
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    // When a byte last came or went (or the attempt started), for the stall time-out.
    std::chrono::steady_clock::time_point lastActivity;
    curl_off_t sent = 0;

    Transfer(HttpRequest r, BodyHandlerPtr h) : request(std::move(r)), handler(std::move(h)) {}
    ~Transfer() { curl_slist_free_all(headerList); }

    // Decides, once the headers of a final answer are in, between following and delivering. The
    // handler is applied only when the answer is not followed, so it never sees a redirect that
    // leads on. A 3xx without a usable Location is delivered like any other response.
    void headersComplete() {
        if (isRedirect(status) && policy != Redirect::NEVER) {
            auto location = headers.firstValue("Location");
            if (location) {
                auto target = resolve(request.uri(), trimHeader(*location));
                // NORMAL refuses only the step from https to http, while ALWAYS takes that one
                // too.
                bool downgrade = target && lowerScheme(request.uri()) == "https" &&
                                 lowerScheme(*target) == "http";
                if (target && !(policy == Redirect::NORMAL && downgrade)) {
                    following = true;
                    redirectTarget = *target;
                    return;
                }
            }
        }
        subscriber = handler->apply(status, headers);
    }

    // libcurl calls it about once a second also while nothing moves: a stalled exchange ends
    // with the stall time-out's own error.
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
        auto* transfer = static_cast<Transfer*>(self);
        const auto& stall = transfer->request.stallTimeout();
        auto now = std::chrono::steady_clock::now();
        // The clock restarts when the upload count has moved. Received bytes restart it in
        // onHeader and onBody, so only the upload needs comparing here.
        if (!stall || uploaded != transfer->sent) {
            transfer->sent = uploaded;
            transfer->lastActivity = now;
            return 0;
        }
        // With a limit of 5000 ms and a call about each second, the exchange ends at the first
        // call at least 5000 ms after the last activity, so up to about a second late.
        if (now - transfer->lastActivity < *stall) {
            return 0;
        }
        try {
            transfer->callbackError = std::make_exception_ptr(util::TimeoutError(
                transfer->request.method() + " " + shownUrl(transfer->request.uri()) +
                " failed: nothing received for " + std::to_string(stall->count()) + " ms"));
        } catch (...) {
            transfer->callbackError = std::current_exception();
        }
        // A nonzero result makes libcurl abort the transfer; finish then prefers callbackError to
        // the plain abort code.
        return 1;
    }

    // libcurl passes one header line per call, with its line end but without a closing zero, so
    // the length has to travel with the pointer.
    static size_t onHeader(char* data, size_t size, size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        transfer->lastActivity = std::chrono::steady_clock::now();
        size_t length = size * count;
        std::string_view line(data, length);
        try {
            // A status line opens a new header block, so whatever an interim answer such as 100
            // carried is dropped when the next one begins.
            if (line.starts_with("HTTP/")) {
                transfer->headers = HttpHeaders();
                transfer->following = false;
                transfer->version =
                    line.starts_with("HTTP/2") ? HttpVersion::HTTP_2 : HttpVersion::HTTP_1_1;
                // The three characters after the first blank are the code: "HTTP/1.1 204 No
                // Content" gives 204 and "HTTP/2 200" gives 200. A line without a blank gives 0.
                auto blank = line.find(' ');
                transfer->status = blank == std::string_view::npos
                                       ? 0
                                       : std::atoi(std::string(line.substr(blank + 1, 3)).c_str());
            } else if (line == "\r\n" || line == "\n") {
                // A blank line ends the block. A 1xx block is not the answer yet, so it must pick
                // neither a redirect nor a subscriber.
                if (transfer->status >= 200) {
                    transfer->headersComplete();
                }
            } else {
                auto colon = line.find(':');
                if (colon != std::string_view::npos) {
                    transfer->headers.add(trimHeader(line.substr(0, colon)),
                                          trimHeader(line.substr(colon + 1)));
                }
            }
        } catch (...) {
            transfer->callbackError = std::current_exception();
            // Claiming fewer bytes than were passed makes libcurl end the transfer.
            return 0;
        }
        return length;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        transfer->lastActivity = std::chrono::steady_clock::now();
        size_t length = size * count;
        // The body of a redirect being followed is thrown away, but its full length is claimed:
        // any other count would abort the transfer and turn the redirect into an error.
        if (transfer->following) {
            return length;
        }
        try {
            if (!transfer->subscriber) {
                transfer->subscriber =
                    transfer->handler->apply(transfer->status, transfer->headers);
            }
            transfer->subscriber->onNext(std::string_view(data, length));
        } catch (...) {
            transfer->callbackError = std::current_exception();
            return 0;
        }
        return length;
    }
};

HttpClient::Builder HttpClient::newBuilder() {
    return Builder();
}

std::string_view redirectName(HttpClient::Redirect redirect) {
    switch (redirect) {
    case HttpClient::Redirect::NEVER:
        return "NEVER";
    case HttpClient::Redirect::ALWAYS:
        return "ALWAYS";
    case HttpClient::Redirect::NORMAL:
        return "NORMAL";
    }
    // Reached only by a value outside the enumerators.
    return "NEVER";
}

HttpClient::Builder& HttpClient::Builder::executor(std::shared_ptr<lang::Executor> executor) {
    values_.executor = std::move(executor);
    return *this;
}

HttpClient::Builder& HttpClient::Builder::connectTimeout(std::chrono::milliseconds timeout) {
    // Zero is refused along with negatives: libcurl would read it as its own default, not as no
    // wait.
    if (timeout.count() <= 0) {
        throw util::InvalidArgumentError("Invalid connect time-out " +
                                         std::to_string(timeout.count()) +
                                         " ms: it must be positive");
    }
    values_.connectTimeout = timeout;
    return *this;
}

HttpClient::Builder& HttpClient::Builder::followRedirects(Redirect redirect) {
    values_.redirect = redirect;
    return *this;
}

HttpClient::Builder& HttpClient::Builder::version(HttpVersion version) {
    values_.version = version;
    return *this;
}

HttpClient::Builder& HttpClient::Builder::tls(TlsSettings tls) {
    values_.tls = std::move(tls);
    return *this;
}

HttpClient::Builder& HttpClient::Builder::proxy(ProxySettings proxy) {
    values_.proxy = std::move(proxy);
    return *this;
}

HttpClient::Builder& HttpClient::Builder::maxInFlight(int32_t limit) {
    // Zero or less means no bound; admit tests for that, and maxInFlight() reports a negative
    // value as 0.
    values_.maxInFlight = limit;
    return *this;
}

std::shared_ptr<HttpClient> HttpClient::Builder::build() const {
    // The engine copies the values, so the builder can be changed and used again without altering
    // clients already built.
    return std::make_shared<CurlHttpClient>(values_);
}

// Checks the proxy and TLS settings while the client is built, so a bad combination fails there
// and not with the first request. libcurl is not touched yet.
CurlHttpClient::Engine::Engine(const HttpClient::Builder::Values& values) : values_(values) {
    if (!values_.executor) {
        values_.executor = lang::ThreadPool::common();
    }
    if (values_.proxy) {
        const auto& proxy = *values_.proxy;
        if (proxy.host.empty() || proxy.port < 1 || proxy.port > 65535) {
            throw util::InvalidArgumentError("Invalid proxy '" + proxy.host + ":" +
                                             std::to_string(proxy.port) +
                                             "': give a host and a port between 1 and 65535");
        }
    }
    if (values_.tls) {
        const auto& tls = *values_.tls;
        // A key object wins over PEM text when both are given.
        if (tls.clientKey) {
            keyPem_ = keyToPem(tls.clientKey.get());
        } else {
            keyPem_ = tls.clientKeyPem;
        }
        // Both must be empty or both filled: a certificate without a key compares false with true
        // and throws.
        if (tls.clientCertificatePem.empty() != keyPem_.empty()) {
            throw util::InvalidArgumentError(
                "A client certificate needs its private key and a key its certificate");
        }
    }
}

// Runs under mutex_ for the first request. If it throws, started_ stays false and the next request
// tries again.
void CurlHttpClient::Engine::openTransport() {
    initCurlOnce();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) {
        throw util::InvalidStateError("Can't create the HTTP transport");
    }
    // Lets exchanges with one host share an HTTP/2 connection as parallel streams.
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(maxConnects_));
    // A name with nothing after its colon, such as "Accept:", tells libcurl to leave out the
    // header it would add itself.
    for (const char* name : kRemovedHeaders) {
        plainHeaders_ = curl_slist_append(static_cast<curl_slist*>(plainHeaders_),
                                          (std::string(name) + ":").c_str());
    }
}

// The loop holds a reference to the engine, so it is over by the time this runs and has put the
// handles of its active transfers into idleHandles_. The shared header list goes last, since idle
// handles may still point to it.
CurlHttpClient::Engine::~Engine() {
    close();
    if (multi_ == nullptr) {
        return; // nothing was ever sent: libcurl was never needed
    }
    for (void* easy : idleHandles_) {
        curl_easy_cleanup(static_cast<CURL*>(easy));
    }
    curl_multi_cleanup(multi_);
    curl_slist_free_all(static_cast<curl_slist*>(plainHeaders_));
}

CurlHttpClient::CurlHttpClient(const HttpClient::Builder::Values& values)
    : engine_(std::make_shared<Engine>(values)) {}

// Without this the loop's own reference would keep the engine and its thread alive after the
// client is gone.
CurlHttpClient::~CurlHttpClient() {
    engine_->close();
}

std::optional<std::chrono::milliseconds> CurlHttpClient::connectTimeout() const {
    return engine_->values_.connectTimeout;
}

HttpClient::Redirect CurlHttpClient::followRedirects() const {
    return engine_->values_.redirect;
}

HttpVersion CurlHttpClient::version() const {
    return engine_->values_.version;
}

std::shared_ptr<lang::Executor> CurlHttpClient::executor() const {
    return engine_->values_.executor;
}

int32_t CurlHttpClient::maxInFlight() const {
    return std::max<int32_t>(engine_->values_.maxInFlight, 0);
}

lang::Future<HttpResponsePtr> CurlHttpClient::sendAsync(const HttpRequest& request,
                                                        const BodyHandlerPtr& handler) {
    return engine_->sendAsync(request, handler);
}

void CurlHttpClient::close() {
    engine_->close();
}

// closed_ is set under mutex_ first, so sendAsync queues nothing more; then the loop is stopped,
// and what it never took is failed. A second call returns at once, without waiting for the first
// to end.
void CurlHttpClient::Engine::close() {
    void* multi = nullptr;
    {
        std::lock_guard guard(mutex_);
        if (closed_) {
            return;
        }
        closed_ = true;
        // Read under mutex_ because the first request writes it there; null means there is no loop
        // to wake.
        multi = multi_;
    }
    stopping_ = true;
    if (multi != nullptr) {
        // Cuts short the loop's wait, which could otherwise last up to a second.
        curl_multi_wakeup(multi);
    }
    io_.release(); // joined, or left to end its loop when this is the I/O thread itself
    // Nothing runs the queue any more: fail what never started.
    std::deque<std::unique_ptr<Transfer>> left;
    {
        std::lock_guard guard(mutex_);
        left.swap(incoming_);
    }
    for (auto& transfer : left) {
        deliver(transfer->promise, nullptr,
                std::make_exception_ptr(util::IoError("The HTTP client is closed")));
    }
    // These completions were added outside the loop, so no later round of it would hand them over.
    flushCompleted();
}

HttpResponsePtr CurlHttpClient::send(const HttpRequest& request, const BodyHandlerPtr& handler) {
    // Blocks the calling thread. Handlers and subscribers run on the I/O thread and must not call
    // this on the same client: that thread would wait for itself.
    return sendAsync(request, handler).get();
}

lang::Future<HttpResponsePtr> CurlHttpClient::Engine::sendAsync(const HttpRequest& request,
                                                                const BodyHandlerPtr& handler) {
    auto transfer =
        std::make_unique<Transfer>(request, handler ? handler : BodyHandlers::discarding());
    transfer->policy = values_.redirect;
    transfer->origin = originKey(request.uri());
    try {
        // The whole body is read into memory before the lock is taken, so a slow publisher holds
        // up only its own caller. If it throws, nothing is queued and the returned future has
        // failed.
        if (request.bodyPublisher()) {
            transfer->requestBody = request.bodyPublisher()->read();
            transfer->hasBody = true;
        }
    } catch (...) {
        return lang::Future<HttpResponsePtr>::failed(std::current_exception());
    }
    // Taken before the push: afterwards the transfer belongs to the I/O thread and the local
    // pointer is null.
    auto future = transfer->promise.future();
    {
        std::lock_guard guard(mutex_);
        if (closed_) {
            return lang::Future<HttpResponsePtr>::failed(
                util::IoError("The HTTP client is closed"));
        }
        if (!started_) {
            try {
                openTransport();
            } catch (...) {
                return lang::Future<HttpResponsePtr>::failed(std::current_exception());
            }
        }
        incoming_.push_back(std::move(transfer));
        // The thread starts after the push, so its first round already finds the transfer.
        if (!started_) {
            started_ = true;
            io_ = lang::WorkerThread([self = shared_from_this()] { self->loop(); });
        }
    }
    // The I/O thread looks at the queue before it waits: only a waiting thread needs waking.
    if (polling_) {
        curl_multi_wakeup(multi_);
    }
    return future;
}

void* CurlHttpClient::Engine::newHandle() {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        throw util::InvalidStateError("Can't create an HTTP transfer");
    }
    // What every exchange of this client shares is set once per handle; startTransfer sets the
    // rest, and resets what a previous exchange may have set.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed in finish instead, which applies the policy and drops headers bound
    // to the old origin.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    // Waits for a connection being opened to the same host, to share it if it can multiplex,
    // before opening another.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "kelpforge");
    // HTTP/2 is negotiated over TLS only; a plain http URL still uses HTTP/1.1.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                     values_.version == HttpVersion::HTTP_2 ? CURL_HTTP_VERSION_2TLS
                                                            : CURL_HTTP_VERSION_1_1);
    if (values_.connectTimeout) {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(values_.connectTimeout->count()));
    }
    if (values_.proxy) {
        const auto& proxy = *values_.proxy;
        std::string address = "http://" + proxy.host + ":" + std::to_string(proxy.port);
        curl_easy_setopt(easy, CURLOPT_PROXY, address.c_str());
        // Keeps the proxy's answer to CONNECT away from onHeader, which would take it for the
        // server's status and headers.
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        // With only one of the two given, the proxy is used without a login.
        if (proxy.username && proxy.password) {
            curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy.username->c_str());
            curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy.password->c_str());
            curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        }
    } else {
        // An empty proxy also keeps the environment's proxy variables out.
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
    }
    if (values_.tls) {
        const auto& tls = *values_.tls;
        // Given CAs replace the default ones: file and directory are cleared so that only the blob
        // counts. An empty caPem leaves libcurl's defaults in place.
        if (!tls.caPem.empty()) {
            curl_blob blob{const_cast<char*>(tls.caPem.data()), tls.caPem.size(), CURL_BLOB_NOCOPY};
            curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
            curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
            curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
        }
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, tls.verifyPeer ? 1L : 0L);
        // 2 is the value that makes libcurl match the host name against the certificate.
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, tls.verifyHost ? 2L : 0L);
        if (!tls.clientCertificatePem.empty()) {
            curl_blob cert{const_cast<char*>(tls.clientCertificatePem.data()),
                           tls.clientCertificatePem.size(), CURL_BLOB_NOCOPY};
            // NOCOPY leaves libcurl pointing into keyPem_ and values_, so neither may change while
            // a handle exists. The constructor made sure the key is there when the certificate is.
            curl_blob key{keyPem_.data(), keyPem_.size(), CURL_BLOB_NOCOPY};
            curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert);
            curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
            curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
            curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
        }
    }
    return easy;
}

// Begins one attempt, the first or one after a redirect, and clears what the last attempt left.
// libcurl keeps pointers into the transfer until release, so the transfer must stay at its
// address, which its unique_ptr ensures.
void CurlHttpClient::Engine::startTransfer(Transfer& transfer) {
    CURL* easy = nullptr;
    if (!idleHandles_.empty()) {
        easy = static_cast<CURL*>(idleHandles_.back());
        idleHandles_.pop_back();
    } else {
        easy = static_cast<CURL*>(newHandle());
    }
    // Stored before anything else can throw, so that release in begin finds the handle.
    transfer.easy = easy;
    transfer.status = 0;
    transfer.headers = HttpHeaders();
    transfer.following = false;
    transfer.subscriber.reset();
    transfer.callbackError = nullptr;
    // An empty buffer lets finish tell whether libcurl wrote a message of its own.
    transfer.errorBuffer[0] = 0;
    curl_slist_free_all(transfer.headerList);
    transfer.headerList = nullptr;

    const auto& request = transfer.request;
    curl_easy_setopt(easy, CURLOPT_URL, request.uri().c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    // Set per attempt, so each redirect hop gets the full time again; 0 means no limit. Time spent
    // waiting for a place at the origin does not count.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     request.timeout() ? static_cast<long>(request.timeout()->count()) : 0L);
    transfer.lastActivity = std::chrono::steady_clock::now();
    transfer.sent = 0;
    if (request.stallTimeout()) {
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    } else {
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
    }

    // Method and body: libcurl's defaults are replaced so the request goes out as built.
    // HTTPGET also undoes the body and NOBODY of the handle's previous exchange.
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // Clears the method name that the handle's previous exchange may have left.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    const auto& method = request.method();
    if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || transfer.hasBody) {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (transfer.hasBody) {
        // The size is given explicitly, so a body with zero bytes is sent whole. Setting the
        // fields turns the handle into a POST, which is why a GET with a body also gets its method
        // name set above.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(transfer.requestBody.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.requestBody.data());
    }
    if (request.headers().empty()) {
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, plainHeaders_);
    } else {
        // Each value gets a line of its own: a name with the values "1" and "2" is sent as two
        // headers.
        for (const auto& [name, values] : request.headers()) {
            for (const auto& value : values) {
                // "Name;" sends a header with an empty value; "Name:" would remove it.
                std::string line = value.empty() ? name + ";" : name + ": " + value;
                transfer.headerList = curl_slist_append(transfer.headerList, line.c_str());
            }
        }
        for (const char* name : kRemovedHeaders) {
            if (!request.headers().contains(name)) {
                transfer.headerList =
                    curl_slist_append(transfer.headerList, (std::string(name) + ":").c_str());
            }
        }
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headerList);
    }
    // Only attaches the handle; the request goes out during a later curl_multi_perform.
    curl_multi_add_handle(multi_, easy);
}

// Can be called twice or before a handle was picked: a null handle is skipped. Open connections
// stay in the multi handle's cache for the next exchange.
void CurlHttpClient::Engine::release(Transfer* transfer) {
    if (transfer->easy != nullptr) {
        curl_multi_remove_handle(multi_, transfer->easy);
        idleHandles_.push_back(transfer->easy);
        transfer->easy = nullptr;
    }
}

// Only records the outcome. Promises are settled later in flushCompleted, so no continuation runs
// in the middle of finish or leave.
void CurlHttpClient::Engine::deliver(lang::Promise<HttpResponsePtr> promise,
                                     HttpResponsePtr response, std::exception_ptr error) {
    completed_.push_back(Completion{std::move(promise), std::move(response), std::move(error)});
}

void CurlHttpClient::Engine::flushCompleted() {
    // Handed over in small batches: one task (and one wake-up) for several exchanges, while
    // many finishing at once still spread over the pool's threads.
    // Taken out first: a continuation run here may close the client, which flushes again.
    constexpr size_t kBatch = 8;
    std::vector<Completion> completed;
    completed.swap(completed_);
    // With 17 completions this makes three tasks, of 8, 8 and 1.
    for (size_t start = 0; start < completed.size(); start += kBatch) {
        auto batch = std::make_shared<std::vector<Completion>>(
            std::make_move_iterator(completed.begin() + static_cast<std::ptrdiff_t>(start)),
            std::make_move_iterator(completed.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                            completed.size(), start + kBatch))));
        auto run = [batch] {
            for (auto& completion : *batch) {
                if (completion.error) {
                    completion.promise.fail(completion.error);
                } else {
                    completion.promise.complete(completion.response);
                }
            }
        };
        try {
            values_.executor->execute(run);
        } catch (...) {
            // The executor is stopped: nobody else is left to complete the exchanges.
            run();
        }
    }
}

// Ends an attempt in one of three ways: a followed redirect restarts the transfer and returns
// early, a success builds the response, and anything else delivers an error. Only the last two
// give the origin's place back.
void CurlHttpClient::Engine::finish(Transfer* transfer, int code) {
    release(transfer);
    auto result = static_cast<CURLcode>(code);
    // Comes before libcurl's code, which would say only that a callback stopped the transfer.
    std::exception_ptr error = transfer->callbackError;
    if (!error && result != CURLE_OK) {
        std::string detail = transfer->errorBuffer[0] != 0 ? std::string(transfer->errorBuffer)
                                                           : curl_easy_strerror(result);
        // Credentials in the URL stay out of the message, also where libcurl quotes the URL.
        std::string message = transfer->request.method() + " " + shownUrl(transfer->request.uri()) +
                              " failed: " + Url::redactedIn(detail);
        error = result == CURLE_OPERATION_TIMEDOUT
                    ? std::make_exception_ptr(util::TimeoutError(message))
                    : std::make_exception_ptr(util::IoError(message));
    }
    if (!error && transfer->following) {
        if (transfer->redirects >= kMaxRedirects) {
            error = std::make_exception_ptr(util::IoError(
                transfer->request.method() + " " + shownUrl(transfer->request.uri()) +
                " failed: more than " + std::to_string(kMaxRedirects) + " redirects"));
        } else {
            auto builder = transfer->request.toBuilder();
            builder.uri(transfer->redirectTarget);
            const auto& method = transfer->request.method();
            // 303 turns any method but HEAD into GET, while 301 and 302 do so only for POST. A PUT
            // answered with 302, or anything answered with 307 or 308, is repeated with its method
            // and body.
            if ((transfer->status == 303 && method != "HEAD") ||
                ((transfer->status == 301 || transfer->status == 302) && method == "POST")) {
                builder.method("GET", nullptr);
                builder.removeHeader("Content-Type");
                transfer->hasBody = false;
                transfer->requestBody.clear();
            }
            if (!Url::sameOrigin(transfer->request.uri(), transfer->redirectTarget)) {
                // Credentials stay with the origin they were meant for.
                builder.removeHeader("Authorization");
                builder.removeHeader("Cookie");
                for (const auto& name : transfer->request.originBoundHeaders()) {
                    builder.removeHeader(name);
                }
            }
            try {
                // release has already made the handle idle, so the next attempt picks it up again.
                // The transfer stays in active_ and keeps counting against its first origin, even
                // when the target is another one.
                transfer->request = builder.build();
                ++transfer->redirects;
                startTransfer(*transfer);
                return;
            } catch (...) {
                error = std::current_exception();
            }
        }
    }
    HttpResponsePtr response;
    if (!error) {
        try {
            if (!transfer->subscriber) {
                transfer->subscriber =
                    transfer->handler->apply(transfer->status, transfer->headers);
            }
            transfer->subscriber->onComplete();
            // The response carries the request of the last hop. Request and headers are moved out,
            // so nothing after this may read them from the transfer.
            response = std::make_shared<BasicHttpResponse>(
                transfer->status, std::move(transfer->headers), std::move(transfer->request),
                transfer->version, transfer->subscriber->body());
        } catch (...) {
            error = std::current_exception();
        }
    } else if (transfer->subscriber) {
        transfer->subscriber->onError(error);
    }
    deliver(transfer->promise, std::move(response), error);
    // Copied because erasing the transfer destroys the original. leave comes last, as it may start
    // the next transfer and so change active_.
    std::string origin = transfer->origin;
    auto found = std::find_if(active_.begin(), active_.end(),
                              [transfer](const auto& item) { return item.get() == transfer; });
    if (found != active_.end()) {
        active_.erase(found);
    }
    leave(origin);
}

void CurlHttpClient::Engine::begin(std::unique_ptr<Transfer> transfer) {
    try {
        startTransfer(*transfer);
        active_.push_back(std::move(transfer));
    } catch (...) {
        // Takes the handle back if startTransfer had already picked one; otherwise it does
        // nothing.
        release(transfer.get());
        deliver(transfer->promise, nullptr, std::current_exception());
        leave(transfer->origin);
    }
}

void CurlHttpClient::Engine::admit(std::unique_ptr<Transfer> transfer) {
    Origin& origin = origins_[transfer->origin];
    // With a bound of 2, the third exchange of an origin waits until leave passes it the place of
    // one that ended.
    if (values_.maxInFlight > 0 && origin.running >= static_cast<size_t>(values_.maxInFlight)) {
        origin.waiting.push_back(std::move(transfer));
        return;
    }
    ++origin.running;
    begin(std::move(transfer));
}

void CurlHttpClient::Engine::leave(const std::string& key) {
    auto found = origins_.find(key);
    if (found == origins_.end()) {
        return;
    }
    Origin& origin = found->second;
    if (origin.waiting.empty()) {
        // Dropping the entry at zero keeps the map from growing with each origin ever contacted.
        if (--origin.running == 0) {
            origins_.erase(found);
        }
        return;
    }
    // The place goes straight to the next one: the count stays.
    auto next = std::move(origin.waiting.front());
    origin.waiting.pop_front();
    // A failed start comes back into leave and may erase this origin, so nothing of it is used
    // after this call.
    begin(std::move(next));
}

// Each round takes the new requests, lets libcurl move data, finishes what is done, hands over the
// results and then waits.
void CurlHttpClient::Engine::loop() {
    util::ThreadName::set("io.tavoro.kelpforge.core.http.CurlHttpClient.io");
    while (!stopping_) {
        std::deque<std::unique_ptr<Transfer>> fresh;
        {
            std::lock_guard guard(mutex_);
            // Swapped out under the lock and admitted without it, so senders are held up only for
            // the swap.
            fresh.swap(incoming_);
        }
        for (auto& transfer : fresh) {
            admit(std::move(transfer));
        }
        // libcurl's default cache follows the handles attached at the moment, so it shrinks as
        // exchanges finish and closes connections the next burst opens again (each one a TLS
        // handshake): the cache keeps room for as many exchanges as were ever in flight.
        if (active_.size() > maxConnects_) {
            maxConnects_ = active_.size();
            curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(maxConnects_));
        }
        int running = 0;
        curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            Transfer* transfer = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
            // The result is passed by value because finish removes the handle, after which the
            // message is no longer valid.
            finish(transfer, message->data.result);
        }
        flushCompleted();
        // Set before the queue is checked, while sendAsync queues before it reads the flag: at
        // least one side sees the other, so a new request never waits out the poll. A wake-up sent
        // before the poll begins makes it return at once.
        polling_ = true;
        bool queued = false;
        {
            std::lock_guard guard(mutex_);
            queued = !incoming_.empty();
        }
        if (!queued) {
            // The second is only the longest wait: socket activity, libcurl's timers or a wake-up
            // end it sooner.
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        polling_ = false;
    }
    // Waiting transfers have no handle and release skips them, so the loop below can fail both
    // kinds alike.
    for (auto& [key, origin] : origins_) {
        for (auto& transfer : origin.waiting) {
            active_.push_back(std::move(transfer));
        }
    }
    origins_.clear();
    for (auto& transfer : active_) {
        // Detached before active_ is cleared, so that libcurl holds no running handle pointing to
        // a destroyed transfer.
        release(transfer.get());
        if (transfer->subscriber) {
            transfer->subscriber->onError(nullptr);
        }
        deliver(transfer->promise, nullptr,
                std::make_exception_ptr(util::IoError(transfer->request.method() + " " +
                                                      shownUrl(transfer->request.uri()) +
                                                      " failed: the HTTP client is closed")));
    }
    active_.clear();
    flushCompleted();
}

} // namespace kelpforge::core::http
