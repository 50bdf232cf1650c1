/*
 * Eight threads race to create the same logger in a registry nobody has used yet, and the captured
 * output must then hold each record as one unbroken line.
 */
#include "logging/StdoutHandler.hpp"
#include "logging/TavoroLoggers.hpp"

#include "support/CapturedStream.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <sstream>
#include <thread>

namespace kelpforge::logging {
namespace {

using kelpforge::support::CapturedStream;
using kelpforge::support::ScopedSettings;

TEST(LoggingConcurrencyTest, FirstUseFromManyThreadsPublishesEveryRecordAsWholeLines) {
    CapturedStream out;
    CapturedStream err;
    ScopedSettings settings;
    settings.set(".handlers", "stdout");
    TavoroLoggers registry(out.stream(), err.stream());
    constexpr int kThreads = 8;
    constexpr int kRecords = 200;
    const std::string payload(300, 'x');
    // Holds the threads back until all eight have arrived, so that their first obtainLogger calls
    // fall as close together as possible.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            auto logger = registry.obtainLogger("shared.Logger");
            for (int i = 0; i < kRecords; ++i) {
                logger->info("t" + std::to_string(t) + " " + payload);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::istringstream lines(out.text());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_NE(line.find("[INFO][shared.Logger] t"), std::string::npos);
        // The payload ends the line, so a write cut into by another thread would break the run of
        // 300 x's.
        EXPECT_EQ(line.substr(line.size() - payload.size()), payload);
    }
    // 8 threads with 200 records each make 1600 lines.
    EXPECT_EQ(count, kThreads * kRecords);
}

} // namespace
} // namespace kelpforge::logging
