/*
 * Checks how configuration values turn into a working HTTP client and how that client is shut
 * down. A helper binds a map of settings to a new producer; asking the producer for its client
 * then builds it or refuses the settings. A table covers accepted and refused values for version,
 * connect time-out and redirects. The other tests look at the declared options, at the threads
 * that complete exchanges, and at what closing the producer stops or leaves running.
 */
#include "core/http/HttpClientProducer.hpp"
#include "core/configuration/Config.hpp"
#include "core/configuration/ConfigHolder.hpp"
#include "core/configuration/ConfigSource.hpp"
#include "core/http/Registrations.hpp"
#include "core/service/Registry.hpp"
#include "core/util/Errors.hpp"
#include "core/util/ThreadName.hpp"
#include "support/LoopbackServer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace kelpforge::core::http {
namespace {

using namespace std::chrono_literals;
using support::LoopbackServer;

// Runs the settings through a real configuration source, so values arrive as text, as they would
// from outside. A thread count that is not a number already fails in `bind`; the values refused in
// the table below get past it and fail in `httpClient()`.
std::shared_ptr<HttpClientProducer> producerWith(const std::map<std::string, std::string>& values) {
    auto source = std::make_shared<configuration::ConfigurableConfigSource>();
    source->properties() = values;
    configuration::Config config({source});
    auto producer = std::make_shared<HttpClientProducer>();
    HttpClientProducer::options().bind(*producer, config);
    return producer;
}

// The defaults are those expected of an empty configuration, so a row lists only what differs.
// Values are given by position: a row that changes `redirect` has to repeat the fields before it.
struct SettingsCase {
    std::string name;
    std::map<std::string, std::string> values;
    bool refused = false;
    HttpVersion version = HttpVersion::HTTP_2;
    std::optional<std::chrono::milliseconds> connectTimeout{};
    HttpClient::Redirect redirect = HttpClient::Redirect::NORMAL;
};

class HttpClientSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(HttpClientSettingsTest, BuildsTheClientOrRefusesTheValue) {
    const auto& c = GetParam();
    auto producer = producerWith(c.values);
    // A refused row ends here, so its remaining expectations are never looked at.
    if (c.refused) {
        EXPECT_THROW(producer->httpClient(), util::InvalidArgumentError);
        return;
    }
    auto client = producer->httpClient();
    EXPECT_EQ(c.version, client->version());
    // Durations are compared in milliseconds: `P1DT2H` is 24 + 2 = 26 hours, or 93600000 ms, and
    // `PT1.5S` is 1500 ms. Without a time-out both sides are empty.
    EXPECT_EQ(c.connectTimeout, client->connectTimeout());
    EXPECT_EQ(c.redirect, client->followRedirects());
    EXPECT_TRUE(client->executor() != nullptr);
    // A second call has to return the same client, not build another one.
    EXPECT_EQ(client, producer->httpClient());
    producer->close();
}

const std::string kVersion = "kelpforge.httpclient.forcedHttpVersion";
const std::string kTimeout = "kelpforge.httpclient.connectTimeout";
const std::string kRedirects = "kelpforge.httpclient.followRedirects";
const std::string kThreads = "kelpforge.httpclient.threads";
using R = HttpClient::Redirect;

// Version and redirect names must match in case, while the letters of an ISO 8601 duration need
// not. `none` or a blank value leaves the version at HTTP/2 and the connect time-out unset, but
// `NONE` is refused for both. Redirects differ: unset means `NORMAL`, blank means `NEVER`, and
// `none` is refused. A duration has to be positive and fit the range; 9999999999999999999 hours
// exceeds even a 64-bit count and must be refused, not wrapped around.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpClientSettingsTest,
    ::testing::Values(
        SettingsCase{"defaults", {}}, SettingsCase{"oneThread", {{kThreads, "1"}}},
        SettingsCase{"http11", {{kVersion, "HTTP_1_1"}}, false, HttpVersion::HTTP_1_1},
        SettingsCase{"http2", {{kVersion, "HTTP_2"}}},
        SettingsCase{"versionNone", {{kVersion, "none"}}},
        SettingsCase{"versionBlank", {{kVersion, "  "}}},
        SettingsCase{"versionLowerCase", {{kVersion, "http_2"}}, true},
        SettingsCase{"versionNoneUpperCase", {{kVersion, "NONE"}}, true},
        SettingsCase{"timeout10s", {{kTimeout, "PT10S"}}, false, HttpVersion::HTTP_2, 10000ms},
        SettingsCase{"timeoutFraction", {{kTimeout, "PT1.5S"}}, false, HttpVersion::HTTP_2, 1500ms},
        SettingsCase{
            "timeoutMinutesLowerCase", {{kTimeout, "pt2m"}}, false, HttpVersion::HTTP_2, 120000ms},
        SettingsCase{"timeoutDaysHours",
                     {{kTimeout, "P1DT2H"}},
                     false,
                     HttpVersion::HTTP_2,
                     std::chrono::milliseconds(93600000)},
        SettingsCase{"timeoutPlusSign", {{kTimeout, "+PT3S"}}, false, HttpVersion::HTTP_2, 3000ms},
        SettingsCase{"timeoutNone", {{kTimeout, "none"}}},
        SettingsCase{"timeoutEmpty", {{kTimeout, ""}}},
        SettingsCase{"timeoutBlank", {{kTimeout, " \t"}}},
        SettingsCase{"timeoutNoneUpperCase", {{kTimeout, "NONE"}}, true},
        SettingsCase{"timeoutNotIso", {{kTimeout, "10s"}}, true},
        SettingsCase{"timeoutOnlyT", {{kTimeout, "PT"}}, true},
        SettingsCase{"timeoutZero", {{kTimeout, "PT0S"}}, true},
        SettingsCase{"timeoutNegative", {{kTimeout, "-PT5S"}}, true},
        SettingsCase{"timeoutBeyondMilliseconds", {{kTimeout, "PT9999999999999999999H"}}, true},
        SettingsCase{
            "timeoutAbsurdlyLong", {{kTimeout, "PT" + std::string(100000, '1') + "S"}}, true},
        SettingsCase{"redirectsEmptyFollowsNone",
                     {{kRedirects, ""}},
                     false,
                     HttpVersion::HTTP_2,
                     std::nullopt,
                     R::NEVER},
        SettingsCase{"redirectsBlankFollowsNone",
                     {{kRedirects, "  "}},
                     false,
                     HttpVersion::HTTP_2,
                     std::nullopt,
                     R::NEVER},
        SettingsCase{"redirectsNever",
                     {{kRedirects, "NEVER"}},
                     false,
                     HttpVersion::HTTP_2,
                     std::nullopt,
                     R::NEVER},
        SettingsCase{"redirectsAlways",
                     {{kRedirects, "ALWAYS"}},
                     false,
                     HttpVersion::HTTP_2,
                     std::nullopt,
                     R::ALWAYS},
        SettingsCase{"redirectsNone", {{kRedirects, "none"}}, true},
        SettingsCase{"redirectsLowerCase", {{kRedirects, "normal"}}, true}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

// The error comes from the helper's binding step; no client is asked for.
TEST(HttpClientProducerTest, ANonNumericThreadCountIsRefusedWhenBound) {
    EXPECT_THROW(producerWith({{kThreads, "many"}}), util::InvalidArgumentError);
}

TEST(HttpClientProducerTest, IsASharedOptionHolderWithTheDocumentedOptions) {
    auto table = registrations();
    // Looks the producer up by class name in the registration table, which is also where its
    // options are declared.
    auto found = std::find_if(table.begin(), table.end(), [](const service::Registration& r) {
        return r.className == HttpClientProducer::kClassName;
    });
    ASSERT_NE(found, table.end());
    EXPECT_TRUE(found->providesType(typeid(configuration::ConfigHolder)));
    std::map<std::string, configuration::OptionInfo> options;
    for (const auto& info : found->options()) {
        options[std::string(info.key)] = info;
    }
    // Checked before the lookups below, because `operator[]` adds an empty entry for a missing
    // key. A new option has to be counted here.
    ASSERT_EQ(5u, options.size());
    EXPECT_EQ("-1", options[kThreads].defaultValue.value_or(""));
    // Descriptions are compared word for word, so rewording one means changing this test too.
    EXPECT_EQ("How many threads are allocated to async HTTP client, negative or zero value means "
              "to use common pool.",
              options[kThreads].description);
    EXPECT_EQ("NORMAL", options[kRedirects].defaultValue.value_or(""));
    EXPECT_EQ("The HTTP client redirect policy. Default to `NORMAL`, can be set to `ALWAYS` or "
              "`NEVER`.",
              options[kRedirects].description);
    EXPECT_EQ("none", options[kVersion].defaultValue.value_or(""));
    EXPECT_EQ("none", options[kTimeout].defaultValue.value_or(""));
    // A default real API server serves 400 reads and 200 writes at once: room for a few clients.
    EXPECT_EQ("64", options["kelpforge.httpclient.maxInFlight"].defaultValue.value_or(""));
}

// Names of the threads that completed the given number of concurrent exchanges.
std::vector<std::string> completingThreads(HttpClient& client, LoopbackServer& server, int count) {
    // Continuations can run on several pool threads at once, so the shared list needs a lock.
    std::mutex lock;
    std::vector<std::string> names;
    std::vector<lang::Future<lang::Unit>> pending;
    for (int i = 0; i < count; ++i) {
        // The continuations refer to the local `lock` and `names`. That works because the loop
        // below waits for all of them before the function returns.
        pending.push_back(client
                              .sendAsync(HttpRequest::newBuilder(server.url("/")).build(),
                                         BodyHandlers::ofString())
                              .then([&](const HttpResponsePtr&) {
                                  std::lock_guard guard(lock);
                                  names.push_back(util::ThreadName::get());
                              }));
    }
    // Waits on the futures returned by `then`, so the list is complete: one name per exchange,
    // with repeated names kept.
    for (auto& future : pending) {
        future.get(5s);
    }
    return names;
}

TEST(HttpClientProducerTest, OneThreadPoolRunsEveryContinuationOnItsNamedThread) {
    LoopbackServer server;
    auto producer = producerWith({{kThreads, "1"}});
    // Four exchanges with one thread: the same name has to appear each time.
    auto names = completingThreads(*producer->httpClient(), server, 4);
    for (const auto& name : names) {
        EXPECT_EQ("io.tavoro.kelpforge.core.http.HttpClientProducer-1", name);
    }
    producer->close();
}

TEST(HttpClientProducerTest, DedicatedPoolThreadsAreNumberedFromOne) {
    LoopbackServer server;
    auto producer = producerWith({{kThreads, "3"}});
    // Twelve exchanges give three threads plenty to do, but which thread takes which is open. The
    // test therefore checks that each name is allowed, not that all three appear.
    auto names = completingThreads(*producer->httpClient(), server, 12);
    std::set<std::string> allowed{"io.tavoro.kelpforge.core.http.HttpClientProducer-1",
                                  "io.tavoro.kelpforge.core.http.HttpClientProducer-2",
                                  "io.tavoro.kelpforge.core.http.HttpClientProducer-3"};
    for (const auto& name : names) {
        EXPECT_TRUE(allowed.count(name)) << name;
    }
    // The client exposes its executor through a more general type; the cast gives access to the
    // thread count.
    auto pool = std::dynamic_pointer_cast<lang::ThreadPool>(producer->httpClient()->executor());
    ASSERT_TRUE(pool);
    EXPECT_LE(pool->threadCount(), 3);
    producer->close();
}

// The parameter is the configuration text itself, so parsing the minus sign is covered as well.
class DefaultPoolTest : public ::testing::TestWithParam<std::string> {};

TEST_P(DefaultPoolTest, ZeroOrNegativeThreadsUseTheProcessWideDefaultPool) {
    LoopbackServer server;
    auto producer = producerWith({{kThreads, GetParam()}});
    auto client = producer->httpClient();
    // Has to be the very same pool object, not a second one with similar settings.
    EXPECT_EQ(lang::ThreadPool::common(), client->executor());
    for (const auto& name : completingThreads(*client, server, 3)) {
        // Compares only the prefix, since the number of the thread depends on what else has used
        // the shared pool.
        EXPECT_TRUE(name.starts_with("io.tavoro.kelpforge.core.lang.ThreadPool-")) << name;
    }
    producer->close();
}

INSTANTIATE_TEST_SUITE_P(Threads, DefaultPoolTest, ::testing::Values("0", "-5"),
                         [](const auto& info) {
                             // Test names may not contain a minus sign, so the values are spelled
                             // out as words.
                             return info.param == "0" ? std::string("zero")
                                                      : std::string("negative");
                         });

TEST(HttpClientProducerTest, CloseStopsTheDedicatedPoolAndTheTransport) {
    LoopbackServer server;
    auto producer = producerWith({{kThreads, "2"}});
    auto client = producer->httpClient();
    // Runs real exchanges first, so that the pool and the transport have been used before they are
    // closed.
    completingThreads(*client, server, 2);
    // Keeps its own reference, so the pool can still be examined after the producer has closed it.
    auto pool = std::dynamic_pointer_cast<lang::ThreadPool>(client->executor());
    ASSERT_TRUE(pool);
    producer->close();
    EXPECT_TRUE(pool->isShutdown());
    // A wait of 0 ms succeeds only if the threads have already ended, so `close()` itself has to
    // wait for them.
    EXPECT_TRUE(pool->awaitTermination(0ms));
    // The client is still held here, but its transport has stopped. A new request has to fail with
    // an I/O error within the 5 s and not hang.
    EXPECT_THROW(
        client
            ->sendAsync(HttpRequest::newBuilder(server.url("/")).build(), BodyHandlers::ofString())
            .get(5s),
        util::IoError);
}

// No client was ever asked for. Closing must not build one, and it must not shut down the common
// pool, which the whole process shares.
TEST(HttpClientProducerTest, CloseWithoutAClientTouchesNothing) {
    auto common = lang::ThreadPool::common();
    auto producer = producerWith({});
    producer->close();
    EXPECT_FALSE(common->isShutdown());
}

TEST(HttpClientProducerTest, ARefusedSettingLeavesNoClientAndFailsAgain) {
    // The thread count is valid and asks for a dedicated pool; only the redirect value is wrong.
    auto producer = producerWith({{kThreads, "2"}, {kRedirects, "sometimes"}});
    EXPECT_THROW(producer->httpClient(), util::InvalidArgumentError);
    // The second call must fail in the same way: a failed build may not leave a half-made client
    // behind for later callers.
    EXPECT_THROW(producer->httpClient(), util::InvalidArgumentError);
    // Closing has to work even though no client was ever built successfully.
    producer->close();
}

} // namespace
} // namespace kelpforge::core::http
