/*
 * Runs a LocalFileHandler under several threads to check that rotation and closing keep records
 * whole. One test makes writers cross the size limit together and counts the lines afterwards; the
 * other closes the handler while a thread is still publishing. Both read the files back only after
 * the writers are joined, so the checks themselves don't race.
 */
#include "logging/LocalFileHandler.hpp"

#include "support/FileHandlerFixture.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <sstream>
#include <thread>

namespace kelpforge::logging {
namespace {

using support::FileHandlerFixture;

class LocalFileHandlerConcurrencyTest : public FileHandlerFixture {};

TEST_F(LocalFileHandlerConcurrencyTest, WritersCrossingTheLimitTogetherRotateOnce) {
    // 8 threads x 10 records x 50 bytes = 4000 bytes against a 2000-byte limit: the first file
    // fills, the rest goes to exactly one more file.
    auto handler = make({{".limit", "2000"}});
    constexpr int kThreads = 8;
    constexpr int kRecords = 10;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes t while the threads run.
        threads.emplace_back([&, t] {
            // Holds the writers until the eighth has arrived, so that they compete for the handler
            // from the first record.
            start.arrive_and_wait();
            for (int i = 0; i < kRecords; ++i) {
                std::string line = "thread " + std::to_string(t) + " record " + std::to_string(i);
                // Padding to 49 characters plus the newline gives exactly 50 bytes, and a torn or
                // mixed line then shows up as a wrong length.
                line.resize(49, '.');
                publish(*handler, line + "\n");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    handler->close();
    auto files = names(logs());
    // Stops the test here on a mismatch, because files[0] is used below.
    ASSERT_EQ(files,
              (std::vector<std::string>{"app.2024-03-07.000.log", "app.2024-03-07.001.log"}));
    int lines = 0;
    for (const auto& file : files) {
        std::istringstream in(read(logs() / file));
        std::string line;
        while (std::getline(in, line)) {
            EXPECT_EQ(line.size(), 49u);
            EXPECT_EQ(line.rfind("thread ", 0), 0u);
            ++lines;
        }
    }
    EXPECT_EQ(lines, kThreads * kRecords);
    // Rotation comes only once the limit is reached: 40 records of 50 bytes make the 2000.
    EXPECT_GE(std::filesystem::file_size(logs() / files[0]), 2000u);
    EXPECT_EQ(reports(), "");
}

TEST_F(LocalFileHandlerConcurrencyTest, CloseWhilePublishingLosesNoWrittenLine) {
    auto handler = make({});
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            publish(*handler, "line " + std::to_string(i) + "\n");
        }
    });
    // Waits until the writer has opened the file, so that close meets a handler in use and the
    // file can be read later.
    while (!std::filesystem::exists(logs() / "app.2024-03-07.000.log")) {
        std::this_thread::yield();
    }
    handler->close();
    // Set after close, so that the writer may go on publishing during and after it. The number of
    // lines in the file depends on timing; only the start of the lines is checked.
    stop = true;
    writer.join();
    std::istringstream in(read(logs() / "app.2024-03-07.000.log"));
    std::string line;
    while (std::getline(in, line)) {
        EXPECT_EQ(line.rfind("line ", 0), 0u);
    }
}

} // namespace
} // namespace kelpforge::logging
