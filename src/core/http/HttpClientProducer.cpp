/*
 * Turns five settings into one lazily built HTTP client and later tears it down together with its
 * threads. options() ties each setting key and its default text to a private field. httpClient()
 * checks the text settings under lock_, feeds them to a builder and caches the result; close()
 * empties the cache under the same lock and does the stopping outside it. Settings must be in
 * place before the first successful httpClient() call, because later calls return the cached
 * client without reading them again. Once closed, the holder goes through the building steps again
 * if asked for a client.
 */
#include "core/http/HttpClientProducer.hpp"

#include "core/http/CurlHttpClient.hpp"
#include "core/util/Durations.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"

namespace kelpforge::core::http {
namespace {

constexpr const char* kPoolPrefix = "io.tavoro.kelpforge.core.http.HttpClientProducer-";

} // namespace

HttpClientProducer::~HttpClientProducer() {
    // Covers a holder nobody closed explicitly; after an earlier close() client_ is already empty,
    // so this call returns early.
    close();
}

const configuration::OptionTable<HttpClientProducer>& HttpClientProducer::options() {
    using configuration::option;
    // Built once, on the first call, and shared by all instances, since the entries hold pointers
    // to members and not addresses inside one object. The default texts repeat the member
    // initialisers of the class ("64" here, 64 there), so change both together.
    static const configuration::OptionTable<HttpClientProducer> table{
        kClassName,
        {option(&HttpClientProducer::threads_, "threads", "kelpforge.httpclient.threads", "-1",
                "How many threads are allocated to async HTTP client, negative or zero value means "
                "to use common pool."),
         option(&HttpClientProducer::forcedHttpVersion_, "forcedHttpVersion",
                "kelpforge.httpclient.forcedHttpVersion", "none",
                "Force the HTTP version: `none` keeps the default one (version 2), `HTTP_1_1` "
                "selects version 1.1 and `HTTP_2` version 2.0."),
         option(&HttpClientProducer::connectTimeout_, "connectTimeout",
                "kelpforge.httpclient.connectTimeout", "none",
                "Connect timeout as an ISO-8601 duration (for example `PT30S`), `none` leaves it "
                "unset."),
         option(&HttpClientProducer::followRedirects_, "followRedirects",
                "kelpforge.httpclient.followRedirects", "NORMAL",
                "The HTTP client redirect policy. Default to `NORMAL`, can be set to `ALWAYS` or "
                "`NEVER`."),
         option(&HttpClientProducer::maxInFlight_, "maxInFlight",
                "kelpforge.httpclient.maxInFlight", "64",
                "How many requests may be in flight at once per server (the cluster's API server "
                "included), the others wait in order; zero or negative means no limit.")}};
    return table;
}

std::shared_ptr<HttpClient> HttpClientProducer::httpClient() {
    // Held for the whole build, so two threads asking at the same time get the same client instead
    // of building one each.
    std::lock_guard guard(lock_);
    if (client_) {
        return client_;
    }
    auto builder = HttpClient::newBuilder();
    // A blank value counts as "none" and leaves the builder's version untouched. The comparison is
    // case-sensitive: "http_2" ends in the exception below.
    if (!forcedHttpVersion_.empty() && !util::text::isBlank(forcedHttpVersion_) &&
        forcedHttpVersion_ != "none") {
        if (forcedHttpVersion_ == "HTTP_1_1") {
            builder.version(HttpVersion::HTTP_1_1);
        } else if (forcedHttpVersion_ == "HTTP_2") {
            builder.version(HttpVersion::HTTP_2);
        } else {
            throw util::InvalidArgumentError("Invalid value '" + forcedHttpVersion_ +
                                             "' for key 'kelpforge.httpclient.forcedHttpVersion'"
                                             ": use none, HTTP_1_1 or HTTP_2");
        }
    }
    if (!util::text::isBlank(connectTimeout_) && connectTimeout_ != "none") {
        auto timeout = util::Durations::parseIso8601(connectTimeout_);
        if (!timeout) {
            throw util::InvalidArgumentError(
                "Invalid duration '" + connectTimeout_ +
                "' for key 'kelpforge.httpclient.connectTimeout': use an ISO-8601 duration such "
                "as PT30S, or none");
        }
        // A well-formed duration can still be zero or negative, so it is refused separately from
        // the syntax error above, with its own message.
        if (timeout->count() <= 0) {
            throw util::InvalidArgumentError("Invalid value '" + connectTimeout_ +
                                             "' for key 'kelpforge.httpclient.connectTimeout': "
                                             "the duration must be positive");
        }
        builder.connectTimeout(*timeout);
    }
    // Unlike the two settings above, "none" is no accepted word here and throws; only a blank
    // value leaves the policy to the builder.
    if (!util::text::isBlank(followRedirects_)) {
        if (followRedirects_ == "NEVER") {
            builder.followRedirects(HttpClient::Redirect::NEVER);
        } else if (followRedirects_ == "ALWAYS") {
            builder.followRedirects(HttpClient::Redirect::ALWAYS);
        } else if (followRedirects_ == "NORMAL") {
            builder.followRedirects(HttpClient::Redirect::NORMAL);
        } else {
            throw util::InvalidArgumentError("Invalid value '" + followRedirects_ +
                                             "' for key 'kelpforge.httpclient.followRedirects': "
                                             "use NEVER, ALWAYS or NORMAL");
        }
    }
    // The executor comes last, once every setting is known to be good: a refused setting
    // leaves no pool behind.
    std::shared_ptr<lang::Executor> executor;
    // With threads_ at 4 a dedicated pool of 4 is made and kept in pool_; with 0 or -1 the common
    // pool is used and pool_ stays null. close() tells the two cases apart by that null.
    if (threads_ > 0) {
        pool_ = std::make_shared<lang::ThreadPool>(threads_, kPoolPrefix);
        executor = pool_;
    } else {
        executor = lang::ThreadPool::common();
        usesCommonPool_ = true;
    }
    builder.executor(executor);
    builder.maxInFlight(maxInFlight_);
    // The cast is not checked at run time: it relies on build() making a CurlHttpClient. The
    // concrete type is kept because close() calls the client through it.
    client_ = std::static_pointer_cast<CurlHttpClient>(builder.build());
    return client_;
}

void HttpClientProducer::close() {
    std::shared_ptr<CurlHttpClient> client;
    std::shared_ptr<lang::ThreadPool> pool;
    bool common = false;
    {
        // The members are swapped into locals so that the stopping below, which may wait for
        // seconds, runs without lock_. A concurrent or repeated close() then finds client_ empty
        // and has nothing to do.
        std::lock_guard guard(lock_);
        client.swap(client_);
        pool.swap(pool_);
        common = usesCommonPool_;
        usesCommonPool_ = false;
    }
    if (!client) {
        return;
    }
    // The client goes first, while the threads it was given as executor still exist.
    client->close();
    if (pool) {
        pool->shutdownNow();
        pool->awaitTermination(std::chrono::seconds(2));
    } else if (common) {
        // HTTP is the default pool's only user, so its threads end with the shared client.
        lang::ThreadPool::shutdownCommon(std::chrono::seconds(2));
    }
}

} // namespace kelpforge::core::http
