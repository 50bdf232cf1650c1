/*
 * Exercises the life cycle of registered objects: creation under contention, retry after a failed
 * start, self-dependency, disposal, event delivery and per-request instances. The small fixture
 * types each provoke one of these situations and report through atomic counters shared by the
 * process, which tests reset before reading. Each registry must be started before services are
 * asked of it. The last test needs no start, since it reads options from a row without creating
 * the object.
 */
#include "core/service/ParameterExtractor.hpp"
#include "core/service/Registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kelpforge::core::service {
namespace {

std::atomic<int> constructed{0};
std::atomic<int> closed{0};
// Number of init() calls that still have to fail. fetch_sub returns the value before the
// subtraction, so with 1 the first call sees 1 and throws, and the second sees 0 and succeeds.
std::atomic<int> failuresLeft{0};

struct Slow {
    Slow() {
        ++constructed;
        // Keeps the constructor busy long enough for the other threads to ask while the object is
        // still being made; an instant constructor would rarely show a double creation.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    void close() { ++closed; }
};

struct Flaky {
    void init() {
        if (failuresLeft.fetch_sub(1) > 0) {
            throw util::InvalidStateError("not yet");
        }
    }
};

struct SelfNeeding {
    // Asks for the very object under construction. The registry has to notice this on the same
    // thread, since waiting for the creation to finish would never end.
    explicit SelfNeeding(Registry& registry) { registry.get<SelfNeeding>(); }
};

struct FailingClose {
    void close() { throw util::InvalidStateError("close failed"); }
};

struct Event {
    int value;
};
struct Observer {
    std::vector<int> seen;
    void on(const Event& e) { seen.push_back(e.value); }
};

struct WithOptions {
    std::string name;
    bool flag = false;
    static const configuration::OptionTable<WithOptions>& options() {
        static const configuration::OptionTable<WithOptions> table{
            "io.tavoro.WithOptions",
            {configuration::option(&WithOptions::name, "name", "kelpforge.http.method", "GET",
                                   "HTTP method."),
             configuration::option(&WithOptions::flag, "flag", "", "<unset>", "If set.")}};
        return table;
    }
};

std::vector<Registration> table() {
    using namespace registration;
    return {shared<Slow>("Slow"),
            shared<Flaky>("Flaky"),
            shared<SelfNeeding>("SelfNeeding"),
            shared<FailingClose>("FailingClose"),
            observes(shared<Observer>("Observer"), &Observer::on),
            perRequest<WithOptions>("io.tavoro.WithOptions")};
}

TEST(RegistryConcurrencyTest, SharedServiceIsCreatedOnceUnderContention) {
    constructed = 0;
    closed = 0;
    Registry registry(table());
    registry.start();
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<Slow>> seen(8);
    for (int i = 0; i < 8; ++i) {
        // The vector already has its 8 slots and each thread writes only its own, so no lock is
        // needed. The index is captured by value because the loop goes on changing it.
        threads.emplace_back([&, i] { seen[i] = registry.get<Slow>(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(constructed.load(), 1);
    for (auto& s : seen) {
        EXPECT_EQ(s, seen.front());
    }
    registry.close();
    EXPECT_EQ(closed.load(), 1);
}

TEST(RegistryConcurrencyTest, FailedCreationIsRetried) {
    failuresLeft = 1;
    Registry registry(table());
    registry.start();
    // The failed attempt must not be remembered: the next request runs init() again and gets an
    // object.
    EXPECT_THROW(registry.get<Flaky>(), util::InvalidStateError);
    EXPECT_NE(registry.get<Flaky>(), nullptr);
}

TEST(RegistryConcurrencyTest, SelfDependencyIsAnErrorNotADeadlock) {
    Registry registry(table());
    registry.start();
    EXPECT_THROW(registry.get<SelfNeeding>(), util::InvalidStateError);
}

TEST(RegistryConcurrencyTest, CloseDisposesOnlyCreatedServicesAndGoesOnPastFailures) {
    closed = 0;
    Registry registry(table());
    registry.start();
    registry.get<Slow>();
    registry.get<FailingClose>();
    // Both services exist here. The error from FailingClose is reported, yet Slow is still closed,
    // so closed is 1.
    EXPECT_THROW(registry.close(), util::InvalidStateError);
    EXPECT_EQ(closed.load(), 1);
    Registry untouched(table());
    untouched.start();
    untouched.close();
    // The second registry created nothing, so its close() has nothing to dispose and the count
    // stays at 1.
    EXPECT_EQ(closed.load(), 1);
}

TEST(RegistryConcurrencyTest, EventsReachObserversAndPerRequestObjectsAreFresh) {
    Registry registry(table());
    registry.start();
    registry.fire(Event{7});
    // The observer is shared, so this request returns the instance that received the event.
    EXPECT_EQ(registry.get<Observer>()->seen, std::vector<int>{7});
    EXPECT_NE(registry.get<WithOptions>(), registry.get<WithOptions>());
    EXPECT_EQ(registry.get<WithOptions>()->name, "GET");
}

TEST(ParameterExtractorTest, ListsOptionsWithoutCreating) {
    Registry registry(table());
    const Registration* r = registry.find(typeid(WithOptions));
    ASSERT_NE(r, nullptr);
    auto params = ParameterExtractor::toParameters(*r, ParameterExtractor::commandMapper("http"));
    ASSERT_EQ(params.size(), 2u);
    // The mapper for "http" shortens kelpforge.http.method to --method. Lowering only the first
    // letter turns "HTTP method." into "hTTP method."
    EXPECT_EQ(
        params[0].toString(),
        "ParameterExtractor.Parameter(name=--method, defaultValue=GET, description=hTTP method.)");
    // Here the name is built from the row's class name and the field name.
    EXPECT_EQ(params[1].name, "--io.tavoro.WithOptions.flag");
    EXPECT_EQ(params[1].defaultValue, "<unset>");
    EXPECT_EQ(params[1].description, "if set.");
}

} // namespace
} // namespace kelpforge::core::service
