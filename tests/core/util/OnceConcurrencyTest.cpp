#include "core/util/Once.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kelpforge::core::util {
namespace {

// A set-up that fails reaches its caller, and the next caller runs it again; once it has
// succeeded it never runs again.
TEST(OnceTest, AFailedSetUpIsTriedAgainUntilOneSucceeds) {
    Once once;
    int runs = 0;
    auto failing = [&] {
        ++runs;
        throw std::runtime_error("not yet");
    };
    EXPECT_THROW(once.run(failing), std::runtime_error);
    EXPECT_THROW(once.run(failing), std::runtime_error);
    once.run([&] { ++runs; });
    once.run(failing);
    EXPECT_EQ(runs, 3);
}

// Threads that arrive together run the set-up once, and each returns only after it is done.
TEST(OnceConcurrencyTest, ThreadsArrivingTogetherRunTheSetUpOnce) {
    Once once;
    std::atomic<int> runs{0};
    int value = 0; // written by the set-up only
    std::atomic<bool> go{false};
    std::atomic<int> seen{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            once.run([&] {
                ++runs;
                value = 42;
            });
            if (value == 42) {
                ++seen;
            }
        });
    }
    go = true;
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(seen.load(), 8);
}

} // namespace
} // namespace kelpforge::core::util
