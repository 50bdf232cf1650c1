/*
 * Tests rate limiting from the sums up: the limiter's sliding window, the reading of the pause
 * headers of a 429 answer, and the client that waits and retries on both grounds. before() returns
 * 0 to go ahead or the milliseconds to wait. The limiter and header tests mostly use a clock moved
 * by hand, so expected waits are exact; the client tests run on the real clock and count what
 * reaches a loopback server. send waits on the calling thread, while sendAsync hands a delayed
 * request to a scheduler that does not exist until one is needed.
 */
#include "core/http/RateLimitedClient.hpp"
#include "core/util/Errors.hpp"
#include "core/util/ThreadName.hpp"
#include "logging/Handler.hpp"
#include "support/LoopbackServer.hpp"
#include "support/RecordingLogHandler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace kelpforge::core::http {
namespace {

using namespace std::chrono_literals;
using support::LoopbackServer;

// A clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(0);
    RateLimiter::Clock clock() const {
        // The lambda copies the pointer, so the limiter sees later changes to the time and may
        // outlive this struct.
        auto time = now;
        return [time] { return time->load(); };
    }
};

struct InvalidLimit {
    std::string name;
    int32_t permits;
    int32_t window;
};

class RateLimiterArgumentsTest : public ::testing::TestWithParam<InvalidLimit> {};

TEST_P(RateLimiterArgumentsTest, IsRefusedAtCreation) {
    // Each row breaks one argument and keeps the other valid, so neither check can hide behind the
    // other.
    EXPECT_THROW(RateLimiter(GetParam().permits, GetParam().window), util::InvalidArgumentError);
}

INSTANTIATE_TEST_SUITE_P(Table, RateLimiterArgumentsTest,
                         ::testing::Values(InvalidLimit{"zeroWindow", 100, 0},
                                           InvalidLimit{"negativeWindow", 100, -1000},
                                           InvalidLimit{"zeroPermits", 0, 1000},
                                           InvalidLimit{"negativePermits", -3, 1000}),
                         [](const auto& info) { return info.param.name; });

TEST(RateLimiterTest, AnIdlePreviousWindowLetsPermitsCallsGoThenWaitsForTheNextWindow) {
    ManualClock time;
    time.now->store(5'000'300); // 300 ms into window 5000
    RateLimiter limiter(100, 1000, time.clock());
    for (int call = 1; call <= 100; ++call) {
        ASSERT_EQ(0, limiter.before()) << "call " << call;
    }
    // Call 101 is over the limit; the next window opens at 5'001'000, 1000 - 300 = 700 ms from
    // now.
    EXPECT_EQ(700, limiter.before());
    // Refused calls count too: the next window starts with 101 + 1 calls behind it.
    EXPECT_EQ(700, limiter.before());
}

TEST(RateLimiterTest, ThePreviousWindowWeighsByTheShareStillCovered) {
    ManualClock time;
    RateLimiter limiter(100, 1000, time.clock());
    time.now->store(999'000);
    for (int i = 0; i < 100; ++i) {
        limiter.before();
    }
    // Windows 999 and 1000 are neighbours, so the 100 calls made at 999'000 weigh in full at this
    // moment and less with each millisecond after.
    time.now->store(1'000'000);
    for (int i = 0; i < 20; ++i) {
        limiter.before();
    }
    time.now->store(1'000'250);
    EXPECT_EQ(0, limiter.before()); // 100 * 0.75 + 21 = 96
    ManualClock early;
    RateLimiter other(100, 1000, early.clock());
    early.now->store(999'000);
    for (int i = 0; i < 100; ++i) {
        other.before();
    }
    early.now->store(1'000'000);
    // Refused, since the previous 100 still weigh in full, yet counted: without these 20 the later
    // call would come to 99 + 1 = 100, which the limit allows.
    for (int i = 0; i < 20; ++i) {
        other.before();
    }
    early.now->store(1'000'010);
    // 120 is over 100, so the wait lasts to the next window at 1'001'000: 1000 - 10 = 990 ms.
    EXPECT_EQ(990, other.before()); // 100 * 0.99 + 21 = 120
}

TEST(RateLimiterTest, ASinglePermitIsGrantedAgainAfterRefusedRetries) {
    ManualClock time;
    RateLimiter limiter(1, 10, time.clock());
    EXPECT_EQ(0, limiter.before());
    time.now->store(5);
    EXPECT_EQ(5, limiter.before());
    time.now->store(10);
    // Exactly at the start of window 1 the wait is a whole window, up to 20.
    EXPECT_EQ(10, limiter.before()); // the allowed call of the previous window still weighs
    time.now->store(20);
    EXPECT_EQ(0, limiter.before()); // refused retries alone do not keep the limit closed
}

TEST(RateLimiterTest, UnlimitedPermitsCountNothing) {
    RateLimiter limiter(RateLimiter::kUnlimited, 1000);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(0, limiter.before());
    }
    // No bucket is made at all, so memory does not grow with the number of calls.
    EXPECT_EQ(0u, limiter.bucketCount());
}

TEST(RateLimiterTest, PrunesOnlyWhenThePreviousWindowHadCalls) {
    ManualClock time;
    RateLimiter limiter(1000, 10, time.clock());
    for (int64_t window = 0; window < 80; window += 2) {
        time.now->store(window * 10); // a call every other window: the previous one is empty
        limiter.before();
    }
    // The 40 calls leave 80 buckets because each one also makes an empty entry for the window
    // before its own: -1 and 0, 1 and 2, up to 77 and 78.
    EXPECT_EQ(80u, limiter.bucketCount());
    time.now->store(805);
    limiter.before(); // window 80 with the previous window 79: empty, no pruning
    time.now->store(815);
    limiter.before(); // window 81, previous 80 has a call: prunes to 79, 80, 81
    EXPECT_EQ(3u, limiter.bucketCount());
}

HttpResponsePtr answer429(HttpHeaders headers) {
    return std::make_shared<BasicHttpResponse>(429, std::move(headers),
                                               HttpRequest::newBuilder("http://h/x").build(),
                                               HttpVersion::HTTP_1_1, ResponseBody::ofText(""));
}

struct PauseCase {
    std::string name;
    HttpHeaders headers;
    int64_t pause; // -1: the value is refused
};

class FindPauseTest : public ::testing::TestWithParam<PauseCase> {};

// Retry-After decides alone when it is present, even if it cannot be read, and X-Rate-Limit-Reset
// goes before Rate-Limit-Reset. A missing header, zero, a negative number or a past date gives one
// limiter window, which keeps a retry from following without a pause.
TEST_P(FindPauseTest, ReadsThePauseTheServerAsksFor) {
    ManualClock time;
    time.now->store(784111777000); // Sun, 06 Nov 1994 08:49:37 GMT
    // No header in the table asks for 1500 ms, so that result can come from nothing but the
    // one-window fallback.
    RateLimiter limiter(10, 1500, time.clock());
    auto response = answer429(GetParam().headers);
    if (GetParam().pause < 0) {
        EXPECT_THROW(RateLimitedClient::findPause(*response, limiter), util::InvalidArgumentError);
    } else {
        EXPECT_EQ(GetParam().pause, RateLimitedClient::findPause(*response, limiter));
    }
}

// Date rows are measured from the fixed clock at 08:49:37 GMT. 08:50 without seconds is 23 s
// ahead, hence 23000; 09:49:47 +0100 is 08:49:47 GMT, 10 s ahead, hence 10000. 6 November 1994 was
// a Sunday, so Mon contradicts the date and is refused. Blanks around a number are trimmed for
// Retry-After, but a leading one is refused for X-Rate-Limit-Reset-Ms.
INSTANTIATE_TEST_SUITE_P(
    Table, FindPauseTest,
    ::testing::Values(
        PauseCase{"retryAfterSeconds", {{"Retry-After", "120"}}, 120000},
        PauseCase{"retryAfterSecondsTrimmed", {{"retry-after", " 7 "}}, 7000},
        PauseCase{"retryAfterFutureDate", {{"Retry-After", "Sun, 06 Nov 1994 08:49:42 GMT"}}, 5000},
        PauseCase{"retryAfterDateWithoutDayNameOrSeconds",
                  {{"Retry-After", "6 Nov 1994 08:50 GMT"}},
                  23000},
        PauseCase{"retryAfterDateLowerCaseNumericOffset",
                  {{"Retry-After", "sun, 06 nov 1994 09:49:47 +0100"}},
                  10000},
        PauseCase{"retryAfterPastDateWaitsOneWindow",
                  {{"Retry-After", "Sat, 05 Nov 1994 08:49:37 GMT"}},
                  1500},
        PauseCase{"retryAfterZeroWaitsOneWindow", {{"Retry-After", "0"}}, 1500},
        PauseCase{"retryAfterNegativeWaitsOneWindow", {{"Retry-After", "-5"}}, 1500},
        PauseCase{"retryAfterWrongDayName", {{"Retry-After", "Mon, 06 Nov 1994 08:49:42 GMT"}}, -1},
        PauseCase{"retryAfterWords", {{"Retry-After", "soon"}}, -1},
        PauseCase{"retryAfterHugeHeaderRefused",
                  {{"Retry-After", "Sun," + std::string(200000, ' ') + "06 Nov 1994 08:49:42 GMT"}},
                  -1},
        PauseCase{"retryAfterDecidesEvenWhenUnreadable",
                  {{"Retry-After", "soon"}, {"X-Rate-Limit-Reset-Ms", "5"}},
                  -1},
        PauseCase{"retryAfterBeatsTheOthers",
                  {{"Retry-After", "1"}, {"X-Rate-Limit-Reset-Ms", "5"}},
                  1000},
        PauseCase{"resetMsIsMilliseconds", {{"X-Rate-Limit-Reset-Ms", "250"}}, 250},
        PauseCase{"resetIsSeconds", {{"X-Rate-Limit-Reset", "250"}}, 250000},
        PauseCase{"resetBeatsRateLimitReset",
                  {{"X-Rate-Limit-Reset", "2"}, {"Rate-Limit-Reset", "5"}},
                  2000},
        PauseCase{"rateLimitReset", {{"rate-limit-reset", "5"}}, 5000},
        PauseCase{"firstValueCounts",
                  {{"X-Rate-Limit-Reset-Ms", "3"}, {"X-Rate-Limit-Reset-Ms", "9"}},
                  3},
        PauseCase{"negativeWaitsOneWindow", {{"X-Rate-Limit-Reset-Ms", "-40"}}, 1500},
        PauseCase{"zeroSecondsWaitsOneWindow", {{"X-Rate-Limit-Reset", "0"}}, 1500},
        PauseCase{"blankInIntegerRefused", {{"X-Rate-Limit-Reset-Ms", " 250"}}, -1},
        PauseCase{"fractionRefused", {{"X-Rate-Limit-Reset", "1.5"}}, -1},
        PauseCase{"noHeaderWaitsOneWindow", {{"X-Other", "1"}}, 1500}),
    [](const ::testing::TestParamInfo<PauseCase>& info) { return info.param.name; });

class RateLimitedClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger->setLevel(logging::Level::WARNING);
        logger->setUseParentHandlers(false);
        logger->addHandler(handler);
    }

    // Three 429 answers, each asking for 5 ms, then the real answer.
    void script429Three() {
        for (int i = 0; i < 3; ++i) {
            server.enqueue({429, {{"X-Rate-Limit-Reset-Ms", "5"}}, "slow down"});
        }
        server.enqueue({200, {}, "finally"});
    }

    std::shared_ptr<RateLimitedClient> client(std::shared_ptr<RateLimiter> limiter) {
        return std::make_shared<RateLimitedClient>(platform, std::move(limiter), logger);
    }

    std::shared_ptr<logging::TavoroLogger> logger =
        std::make_shared<logging::TavoroLogger>(RateLimitedClient::kClassName);
    std::shared_ptr<support::RecordingLogHandler> handler =
        std::make_shared<support::RecordingLogHandler>();
    LoopbackServer server;
    // Declared after the server and so destroyed before it, which drops kept-alive connections
    // before the server stops.
    std::shared_ptr<HttpClient> platform = HttpClient::newBuilder().build();
};

TEST_F(RateLimitedClientTest, SynchronousSendRetries429UntilTheRealAnswer) {
    script429Three();
    auto limited = client(std::make_shared<RateLimiter>(RateLimiter::kUnlimited, 1000));
    auto response =
        limited->send(HttpRequest::newBuilder(server.url("/x")).build(), BodyHandlers::ofString());
    EXPECT_EQ(200, response->statusCode());
    EXPECT_EQ("finally", response->body().text());
    // One first send and three retries, the last of which gets the 200.
    EXPECT_EQ(4u, server.requestCount());
    EXPECT_FALSE(limited->hasScheduler());
}

TEST_F(RateLimitedClientTest, AsynchronousSendRetries429OnTheSchedulerThread) {
    script429Three();
    auto limited = client(std::make_shared<RateLimiter>(RateLimiter::kUnlimited, 1000));
    auto request = HttpRequest::newBuilder(server.url("/x")).build();
    auto response = limited->sendAsync(request, BodyHandlers::ofString()).get(5s);
    EXPECT_EQ(200, response->statusCode());
    EXPECT_EQ("finally", response->body().text());
    EXPECT_EQ(4u, server.requestCount());
    EXPECT_TRUE(limited->hasScheduler());
    auto messages = handler->messages();
    // One warning for each of the three retries, written before the result completes.
    ASSERT_EQ(3u, messages.size());
    EXPECT_EQ("Rate limiting (client side) GET " + request.uri() + " for 5ms", messages[0]);
}

TEST_F(RateLimitedClientTest, AServerThatKeepsRefusingIsGivenUpAfterTheRetriesOnBothPaths) {
    server.handle([](const LoopbackServer::Request&) {
        return LoopbackServer::Answer{429, {{"X-Rate-Limit-Reset-Ms", "1"}}, "busy"};
    });
    auto limited = client(std::make_shared<RateLimiter>(RateLimiter::kUnlimited, 1000));
    // Silences the warning for each wait that a 429 asks for; the check for an empty handler at
    // the end depends on it.
    limited->quietRetries(true);
    auto request = HttpRequest::newBuilder(server.url("/x?token=t")).build();
    // Clears the server's request list first, so each path is counted by itself. An error of
    // another type leaves the helper uncaught and fails the test.
    auto expectGivenUp = [&](const std::function<void()>& send) {
        server.clearRequests();
        try {
            send();
            ADD_FAILURE() << "a request refused for ever succeeded";
        } catch (const util::InvalidStateError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "GET " + request.uri() +
                          " was still answered 429 (Too Many Requests) after 10 retries, each "
                          "after the pause the server asked for: busy");
        }
        // The first send plus 10 retries makes 11 requests. The message above spells out the 10,
        // so it has to change together with kMaxRetries.
        EXPECT_EQ(server.requestCount(), 1u + RateLimitedClient::kMaxRetries);
    };
    expectGivenUp([&] { limited->send(request, BodyHandlers::ofString()); });
    expectGivenUp([&] { limited->sendAsync(request, BodyHandlers::ofString()).get(10s); });
    // Waits for the server's answers are no warnings in this mode: a busy server would fill
    // the console.
    EXPECT_TRUE(handler->messages().empty());
}

TEST_F(RateLimitedClientTest, ASynchronousWaitForTheLimiterCreatesNoScheduler) {
    // A window far longer than one loopback exchange, so the second send must wait even on a busy
    // machine.
    auto limited = client(std::make_shared<RateLimiter>(1, 400));
    auto request = HttpRequest::newBuilder(server.url("/x")).build();
    limited->send(request, BodyHandlers::discarding());
    limited->send(request, BodyHandlers::discarding());
    EXPECT_EQ(2u, server.requestCount());
    EXPECT_FALSE(limited->hasScheduler());
    // The warning proves that the second send did wait for the limiter.
    EXPECT_FALSE(handler->messages().empty());
}

TEST_F(RateLimitedClientTest, ADelayedSendThatFailsFailsTheCallersResult) {
    int port = 0;
    {
        // Gives a port on which nothing listens once this block has ended.
        LoopbackServer gone;
        port = gone.port();
    }
    auto limited = client(std::make_shared<RateLimiter>(1, 20));
    auto request = HttpRequest::newBuilder("http://127.0.0.1:" + std::to_string(port)).build();
    auto first = limited->sendAsync(request, BodyHandlers::discarding());
    // The first call took the one permit, so this one goes out later from the scheduler; its
    // connection error has to reach a future the caller already holds.
    auto delayed = limited->sendAsync(request, BodyHandlers::discarding());
    EXPECT_THROW(first.get(5s), util::IoError);
    EXPECT_THROW(delayed.get(5s), util::IoError);
    EXPECT_TRUE(limited->hasScheduler());
}

TEST_F(RateLimitedClientTest, AfterCloseDelayedSendsAreRefusedAndImmediateOnesStillGo) {
    auto limited = client(std::make_shared<RateLimiter>(1, 60'000));
    limited->close();
    auto request = HttpRequest::newBuilder(server.url("/x")).build();
    EXPECT_EQ(200, limited->sendAsync(request, BodyHandlers::discarding()).get(5s)->statusCode());
    // The one permit of the 60 s window is spent, so this call would need a scheduler, which
    // close() has ruled out.
    auto refused = limited->sendAsync(request, BodyHandlers::discarding());
    // get() below has no time limit, so the refusal must already be in the future.
    ASSERT_TRUE(refused.isDone());
    EXPECT_THROW(refused.get(), util::InvalidStateError);
    EXPECT_EQ(1u, server.requestCount());
    EXPECT_FALSE(limited->hasScheduler());
}

TEST_F(RateLimitedClientTest, CloseDiscardsAPendingDelayedSend) {
    auto limited = client(std::make_shared<RateLimiter>(1, 60'000));
    auto request = HttpRequest::newBuilder(server.url("/x")).build();
    // Spends the permit, and waiting for the answer makes sure that this exchange is over before
    // close() is called.
    limited->sendAsync(request, BodyHandlers::discarding()).get(5s);
    auto pending = limited->sendAsync(request, BodyHandlers::discarding());
    limited->close();
    // A send that was already waiting is cancelled, unlike one started after close(), which fails
    // with InvalidStateError.
    EXPECT_THROW(pending.get(5s), lang::CancelledError);
    EXPECT_EQ(1u, server.requestCount());
}

TEST_F(RateLimitedClientTest, AnUnreadablePauseFailsTheSendOnBothPaths) {
    server.handle([](const LoopbackServer::Request&) {
        return LoopbackServer::Answer{429, {{"Retry-After", "later"}}, ""};
    });
    auto limited = client(std::make_shared<RateLimiter>(RateLimiter::kUnlimited, 1000));
    auto request = HttpRequest::newBuilder(server.url("/x")).build();
    // The synchronous form throws the parse error itself; the asynchronous one delivers it through
    // the future.
    EXPECT_THROW(limited->send(request, BodyHandlers::discarding()), util::InvalidArgumentError);
    EXPECT_THROW(limited->sendAsync(request, BodyHandlers::discarding()).get(5s),
                 util::InvalidArgumentError);
}

// Counts the closes that reach it.
class CountingDecorator : public DelegatingClient {
public:
    CountingDecorator(std::shared_ptr<HttpClient> delegate, std::shared_ptr<int> closes)
        : DelegatingClient(std::move(delegate)), closes_(std::move(closes)) {}
    void close() override {
        ++*closes_;
        // Passing the call on is what reaches the next decorator; without it the count would stop
        // at 1.
        DelegatingClient::close();
    }

private:
    std::shared_ptr<int> closes_;
};

TEST_F(RateLimitedClientTest, CloseReachesEveryDecoratorOfTheStack) {
    auto closes = std::make_shared<int>(0);
    auto inner = std::make_shared<CountingDecorator>(platform, closes);
    auto middle = std::make_shared<CountingDecorator>(inner, closes);
    RateLimitedClient outer(middle, std::make_shared<RateLimiter>(10, 1000), logger);
    outer.close();
    // One close for middle and one for inner, both counted through the shared integer.
    EXPECT_EQ(2, *closes);
    // The platform client is not closed by the stack: it still sends.
    EXPECT_EQ(
        200,
        platform->send(HttpRequest::newBuilder(server.url("/")).build(), BodyHandlers::discarding())
            ->statusCode());
}

} // namespace
} // namespace kelpforge::core::http
