#include "core/yaml/YamlParser.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kelpforge::core::yaml {
namespace {

// Every read has its own libyaml parser: threads that read at once, failing now and then, each
// get their own values and their own error positions.
TEST(YamlParserConcurrencyTest, ThreadsReadingAndFailingAtOnceKeepToTheirOwnTexts) {
    const YamlParser parser;
    std::atomic<int> mismatches{0};
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i) {
                std::string n = std::to_string(t * 1000 + i);
                try {
                    if (i % 3 == 2) {
                        // The error's line tells this thread's text from another's.
                        std::string lines(static_cast<size_t>(t), '\n');
                        try {
                            parser.loadAll(lines + "a: [" + n + "\n");
                            ++mismatches;
                        } catch (const util::InvalidArgumentError& e) {
                            if (!std::string(e.what()).starts_with(
                                    "Invalid YAML at line " + std::to_string(t + 2) +
                                    ", column 1: did not find expected ',' or ']'")) {
                                ++mismatches;
                            }
                        }
                        continue;
                    }
                    auto documents = parser.loadAll("a: &x {n: " + n + "}\nb: *x\n---\n- " + n);
                    if (documents.size() != 2 ||
                        documents[0].dump() != R"({"a":{"n":)" + n + R"(},"b":{"n":)" + n + "}}" ||
                        documents[1].dump() != "[" + n + "]") {
                        ++mismatches;
                    }
                } catch (...) {
                    ++mismatches; // an error on this thread would otherwise end the process
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, mismatches.load());
}

} // namespace
} // namespace kelpforge::core::yaml
