/*
 * Paces requests through a limiter and repeats those answered 429. send() does so in a loop that
 * sleeps on the caller's thread, while sendAsync() goes through wrap(), which chains one step to
 * the next with a pause and a retry count. Both take the pause after a 429 from findPause() and
 * end with givenUp() once the retries are used up. Pending asynchronous steps hold the shared
 * State rather than the client, so they can outlive it; the scheduler in that State is created by
 * the first delay and no longer once the client is closed.
 */
#include "core/http/RateLimitedClient.hpp"

#include "core/http/Url.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"
#include "core/util/ThreadName.hpp"
#include "logging/TavoroLoggers.hpp"

#include <chrono>
#include <ctime>
#include <limits>
#include <regex>
#include <thread>

namespace kelpforge::core::http {
namespace {

// The full match refuses blanks and trailing text, which stoll() alone would let pass. Nineteen
// digits can still exceed int64_t: 9999999999999999999 matches, makes stoll() throw and ends as
// nullopt.
std::optional<int64_t> parseLong(const std::string& text) {
    static const std::regex pattern(R"([+-]?[0-9]{1,19})");
    if (!std::regex_match(text, pattern)) {
        return std::nullopt;
    }
    try {
        return std::stoll(text);
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
}

// Saturates instead of overflowing: 9223372036854776 seconds gives the largest int64_t. Every
// negative count becomes -1, which avoids an overflow at the low end and is enough for findPause()
// to see that no pause was asked for.
int64_t secondsToMillis(int64_t seconds) {
    if (seconds > std::numeric_limits<int64_t>::max() / 1000) {
        return std::numeric_limits<int64_t>::max();
    }
    return seconds < 0 ? -1 : seconds * 1000;
}

// An RFC 1123 date as HTTP writes it ("Sun, 06 Nov 1994 08:49:37 GMT"): day name and seconds
// optional, names in any case, the zone GMT or a numeric offset. Milliseconds since the epoch.
std::optional<int64_t> parseHttpDate(const std::string& text) {
    static const std::regex pattern(
        R"(^(?:([A-Za-z]{3}),[ ]*)?([0-9]{1,2}) ([A-Za-z]{3}) ([0-9]{4}) ([0-9]{2}):([0-9]{2})(?::([0-9]{2}))? (GMT|[+-][0-9]{4})$)",
        std::regex::icase);
    static const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
    static const char* days[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    // std::regex recurses once per character; a date is short, so a long header (a server may
    // send 100 kB) is refused before it can exhaust the stack.
    constexpr size_t kLongestDate = 64;
    std::smatch match;
    if (text.size() > kLongestDate || !std::regex_match(text, match, pattern)) {
        return std::nullopt;
    }
    using util::text::toLower;
    // The pattern takes any three letters as a month; -1 marks a name outside the table and is
    // refused below, before timegm() is called.
    int month = -1;
    for (int i = 0; i < 12; ++i) {
        if (toLower(match[3].str()) == months[i]) {
            month = i;
        }
    }
    std::tm parts{};
    parts.tm_mday = std::stoi(match[2].str());
    parts.tm_mon = month;
    // std::tm counts years from 1900, so 1994 is stored as 94.
    parts.tm_year = std::stoi(match[4].str()) - 1900;
    parts.tm_hour = std::stoi(match[5].str());
    parts.tm_min = std::stoi(match[6].str());
    parts.tm_sec = match[7].matched ? std::stoi(match[7].str()) : 0;
    // timegm() carries values that are out of range into the next unit, turning minute 75 into an
    // hour and a quarter, so the ranges have to be checked before it runs.
    if (month < 0 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 ||
        parts.tm_min > 59 || parts.tm_sec > 59) {
        return std::nullopt;
    }
    // timegm() reads the fields as UTC, whatever the local zone, and normalizes them in place: 31
    // Feb 1995 becomes 3 March. Working on a copy keeps the day as written, so that 3 against 31
    // shows the date doesn't exist.
    std::tm check = parts;
    time_t seconds = timegm(&check);
    if (check.tm_mday != parts.tm_mday) {
        return std::nullopt; // 31 Feb and the like
    }
    // timegm() also filled in tm_wday, where 0 is Sunday as in the table. 6 Nov 1994 was a Sunday,
    // so "Mon, 06 Nov 1994" is refused.
    if (match[1].matched && toLower(match[1].str()) != days[check.tm_wday]) {
        return std::nullopt;
    }
    int64_t offset = 0;
    std::string zone = match[8].str();
    if (zone[0] == '+' || zone[0] == '-') {
        int hours = std::stoi(zone.substr(1, 2));
        int minutes = std::stoi(zone.substr(3, 2));
        if (hours > 18 || minutes > 59) {
            return std::nullopt;
        }
        // A zone east of Greenwich is ahead of it, hence the subtraction below: +0130 gives 5400
        // seconds, and 10:00 +0130 is 08:30 GMT.
        offset = int64_t{hours * 3600 + minutes * 60} * (zone[0] == '-' ? -1 : 1);
    }
    return (static_cast<int64_t>(seconds) - offset) * 1000;
}

[[noreturn]] void badHeader(const std::string& name, const std::string& value,
                            const std::string& expected) {
    throw util::InvalidArgumentError("Invalid " + name + " header '" + value +
                                     "' of a 429 answer: " + expected);
}

} // namespace

// Shared by the client and the callbacks of its pending requests, which keep it alive as long as
// one of them may still run.
struct RateLimitedClient::State {
    std::shared_ptr<HttpClient> delegate;
    std::shared_ptr<RateLimiter> limiter;
    std::shared_ptr<logging::TavoroLogger> logger;
    std::mutex lock;                                    // guards the creation of scheduler
    std::shared_ptr<lang::ScheduledExecutor> scheduler; // written once under lock
    std::atomic<bool> hasScheduler{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> quiet{false};

    // Creates the scheduler at most once. Returns null when the client was closed before any delay
    // needed one; a scheduler that already exists is returned even after closing.
    std::shared_ptr<lang::ScheduledExecutor> scheduledExecutorService() {
        if (closed || hasScheduler) {
            std::lock_guard guard(lock);
            return scheduler;
        }
        std::lock_guard guard(lock);
        // Both conditions are tested again under the lock, because another thread may have closed
        // the client or created the scheduler since the first look.
        if (!closed && !scheduler) {
            scheduler = std::make_shared<lang::ScheduledExecutor>(kClassName);
            hasScheduler = true;
        }
        return scheduler;
    }

    // Only a wait that follows a 429 answer can drop to FINE; waits imposed by the limiter stay at
    // WARNING even when quiet is set.
    void logWait(const HttpRequest& request, int64_t pause, bool answered) const {
        logger->log(answered && quiet ? logging::Level::FINE : logging::Level::WARNING, [&] {
            return "Rate limiting (client side) " + request.method() + " " +
                   Url::redacted(request.uri()) + " for " + std::to_string(pause) + "ms";
        });
    }
};

RateLimitedClient::RateLimitedClient(std::shared_ptr<HttpClient> delegate,
                                     std::shared_ptr<RateLimiter> rateLimiter)
    : RateLimitedClient(std::move(delegate), std::move(rateLimiter),
                        logging::TavoroLoggers::getLogger(kClassName)) {}

RateLimitedClient::RateLimitedClient(std::shared_ptr<HttpClient> delegate,
                                     std::shared_ptr<RateLimiter> rateLimiter,
                                     std::shared_ptr<logging::TavoroLogger> logger)
    : DelegatingClient(delegate), state_(std::make_shared<State>()) {
    if (!rateLimiter) {
        throw util::InvalidArgumentError("A rate-limited client needs a rate limiter");
    }
    state_->delegate = std::move(delegate);
    state_->limiter = std::move(rateLimiter);
    state_->logger = std::move(logger);
}

RateLimitedClient::~RateLimitedClient() {
    std::shared_ptr<lang::ScheduledExecutor> scheduler;
    {
        // With closed set under the lock, a creation running in parallel has either finished, and
        // its scheduler is picked up here, or will be refused. Shutdown and waiting happen after
        // the lock is released, because a task still running may need it in
        // scheduledExecutorService().
        std::lock_guard guard(state_->lock);
        state_->closed = true;
        scheduler = state_->scheduler;
    }
    if (scheduler) {
        scheduler->shutdownNow();
        // Once its thread has ended, the last owner of the state can never be that thread.
        if (util::ThreadName::get() != kClassName) {
            // A callback on the scheduler thread can drop the last reference to the client and so
            // run this destructor; waiting there would mean a thread waiting for its own end.
            scheduler->awaitTermination(std::chrono::seconds(5));
        }
    }
}

void RateLimitedClient::quietRetries(bool quiet) {
    state_->quiet = quiet;
}

// Returns the exception instead of throwing it, so that send() can rethrow it and wrap() can fail
// its promise with it. At most 512 bytes of a text body are quoted; for a body that isn't text the
// message ends without a quotation.
std::exception_ptr RateLimitedClient::givenUp(const HttpRequest& request,
                                              const HttpResponse& response, int32_t retries) {
    auto body = response.body();
    std::string message = body.isText() ? body.text() : std::string();
    constexpr size_t kShown = 512;
    if (message.size() > kShown) {
        message = message.substr(0, kShown) + "...";
    }
    return std::make_exception_ptr(util::InvalidStateError(
        request.method() + " " + Url::redacted(request.uri()) +
        " was still answered 429 (Too Many Requests) after " + std::to_string(retries) +
        " retries, each after the pause the server asked for" +
        (message.empty() ? std::string() : ": " + message)));
}

bool RateLimitedClient::hasScheduler() const {
    return state_->hasScheduler;
}

void RateLimitedClient::close() {
    // Set before the lock is taken: a thread that creates the scheduler tests closed under that
    // lock, so it either sees the flag or has stored a scheduler that is found below.
    state_->closed = true;
    std::shared_ptr<lang::ScheduledExecutor> scheduler;
    {
        std::lock_guard guard(state_->lock);
        scheduler = state_->scheduler;
    }
    if (scheduler) {
        // Unlike the destructor, this doesn't wait for the thread to end.
        scheduler->shutdownNow();
    }
    DelegatingClient::close();
}

int64_t RateLimitedClient::findPause(const HttpResponse& response, const RateLimiter& limiter) {
    // A server that asks for no pause (0, a negative count, a date already past) would have the
    // request sent again at once, as often as it answers 429: it gets one window instead.
    int64_t pause = askedPause(response.headers(), limiter);
    return pause > 0 ? pause : limiter.window();
}

int64_t RateLimitedClient::askedPause(const HttpHeaders& headers, const RateLimiter& limiter) {
    if (auto value = headers.firstValue("Retry-After")) {
        std::string text = util::text::trimWhitespace(*value);
        // One leading minus is dropped for the digit test only, so "-5" counts as a number: it
        // yields -1 here and one window in findPause(). "+5" fails the test, is tried as a date
        // and is refused.
        std::string digits = text.starts_with("-") ? text.substr(1) : text;
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
            auto seconds = parseLong(text);
            // A count beyond int64_t, such as twenty nines, is still a number and asks for the
            // longest pause instead of being reported as unreadable.
            return seconds ? secondsToMillis(*seconds) : std::numeric_limits<int64_t>::max();
        }
        auto date = parseHttpDate(text);
        if (!date) {
            badHeader("Retry-After", *value, "use an HTTP date or a number of seconds");
        }
        // Measured against the limiter's clock: a date three seconds ahead gives 3000, a past one
        // a negative value that findPause() replaces.
        return *date - limiter.now();
    }
    if (auto value = headers.firstValue("X-Rate-Limit-Reset-Ms")) {
        auto millis = parseLong(*value);
        if (!millis) {
            badHeader("X-Rate-Limit-Reset-Ms", *value, "use a whole number of milliseconds");
        }
        return *millis;
    }
    for (const char* name : {"X-Rate-Limit-Reset", "Rate-Limit-Reset"}) {
        if (auto value = headers.firstValue(name)) {
            auto seconds = parseLong(*value);
            if (!seconds) {
                badHeader(name, *value, "use a whole number of seconds");
            }
            return secondsToMillis(*seconds);
        }
    }
    return limiter.window();
}

HttpResponsePtr RateLimitedClient::send(const HttpRequest& request, const BodyHandlerPtr& handler) {
    int32_t retries = 0;
    while (true) {
        // The limiter is asked again after every sleep, its own or one for a 429, since other
        // threads may have used up the window meanwhile. Waiting for it doesn't count as a retry.
        int64_t pause = state_->limiter->before();
        if (pause >= 1) {
            state_->logWait(request, pause, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            continue;
        }
        auto response = DelegatingClient::send(request, handler);
        if (!isRateLimited(*response)) {
            return response;
        }
        // Tested before the increment, so with ten retries a request is sent at most eleven times,
        // and the eleventh 429 ends it.
        if (retries >= kMaxRetries) {
            std::rethrow_exception(givenUp(request, *response, retries));
        }
        ++retries;
        std::this_thread::sleep_for(
            std::chrono::milliseconds(findPause(*response, *state_->limiter)));
    }
}

lang::Future<HttpResponsePtr> RateLimitedClient::sendAsync(const HttpRequest& request,
                                                           const BodyHandlerPtr& handler) {
    int64_t pause = 0;
    try {
        // An exception from the limiter is returned as a failed future, so callers meet failures
        // in one place.
        pause = state_->limiter->before();
    } catch (...) {
        return lang::Future<HttpResponsePtr>::failed(std::current_exception());
    }
    auto delegate = state_->delegate;
    return wrap(
        state_, pause, request,
        [delegate, request, handler] { return delegate->sendAsync(request, handler); }, 0);
}

// Performs one step. With pause 0 it sends now and judges the answer; otherwise it schedules a
// further wrap() for after the pause. Each step's promise follows the next step's future, so the
// first caller gets the final outcome. A first 429 asking for 2 seconds leads to wrap(2000) with
// retries 1, then, if the limiter agrees, to wrap(0) with retries still 1, which sends again.
lang::Future<HttpResponsePtr> RateLimitedClient::wrap(const std::shared_ptr<State>& state,
                                                      int64_t pause, const HttpRequest& request,
                                                      SendOperation send, int32_t retries) {
    lang::Promise<HttpResponsePtr> result;
    if (pause == 0) {
        lang::Future<HttpResponsePtr> sent;
        try {
            sent = send();
        } catch (...) {
            return lang::Future<HttpResponsePtr>::failed(std::current_exception());
        }
        // Everything is captured by value, because the answer may arrive long after this call has
        // returned.
        sent.onComplete([state, request, send, result, retries](const HttpResponsePtr* response,
                                                                std::exception_ptr error) {
            if (error) {
                result.fail(error);
                return;
            }
            if (!isRateLimited(**response)) {
                result.complete(*response);
                return;
            }
            if (retries >= kMaxRetries) {
                result.fail(givenUp(request, **response, retries));
                return;
            }
            // findPause() throws on an unreadable header. Nobody up the stack of this callback
            // could pass that on to the requester, so it has to fail the promise.
            try {
                result.follow(wrap(state, findPause(**response, *state->limiter), request, send,
                                   retries + 1));
            } catch (...) {
                result.fail(std::current_exception());
            }
        });
        return result.future();
    }
    // A delay after an answer is a retry: the limiter's own delays come before any attempt.
    state->logWait(request, pause, retries > 0);
    try {
        auto scheduler = state->scheduledExecutorService();
        if (!scheduler) {
            throw util::InvalidStateError("The rate-limited client is closed: " + request.method() +
                                          " " + Url::redacted(request.uri()) + " can't be delayed");
        }
        auto scheduled = scheduler->schedule(
            std::chrono::milliseconds(pause), [state, request, send, result, retries] {
                // The pause has passed, but the limiter decides anew and may impose another delay;
                // the retry count is unchanged because nothing was sent.
                result.follow(wrap(state, state->limiter->before(), request, send, retries));
            });
        // If the scheduled task is cancelled or fails, its follow() never links the promise to a
        // next step; without this callback the requester would wait forever.
        scheduled.future().onComplete([result](const lang::Unit*, std::exception_ptr error) {
            if (error) {
                result.fail(error);
            }
        });
    } catch (...) {
        result.fail(std::current_exception());
    }
    return result.future();
}

} // namespace kelpforge::core::http
