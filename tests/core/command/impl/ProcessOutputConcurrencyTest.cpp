/*
 * Lets several threads hand objects with one descriptor name to a ProcessCommand::Output, then
 * reads the result back and looks for each document. It does so for both layouts, one file per
 * descriptor and one file for all. The threads are joined before finish(), and the file is read
 * only after that.
 */
#include "core/command/impl/ProcessCommand.hpp"
#include "core/json/JsonProvider.hpp"
#include "logging/TavoroLoggers.hpp"
#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kelpforge::core::command::impl {
namespace {

constexpr int kThreads = 8;
// 8 threads with 40 objects each give 320 documents.
constexpr int kObjectsPerThread = 40;

// Callbacks of one walk hand objects over from several threads: every document must reach its
// file whole, none lost to a concurrent rewrite of the same name.
void acceptFromThreads(ProcessCommand::Output& output, const std::string& name) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&output, &name, t] {
            for (int i = 0; i < kObjectsPerThread; ++i) {
                // The ids don't overlap: thread 0 has 0 to 39, thread 7 has 280 to 319. A lost
                // document can thus be told by its id.
                json::Json object{{"kind", "ConfigMap"}, {"id", t * kObjectsPerThread + i}};
                output.accept(name, {object});
            }
        });
    }
    // The threads hold references to the parameters, so they must end before the function returns.
    for (auto& thread : threads) {
        thread.join();
    }
}

// Splits at the separator, so n separators give up to n + 1 entries; equal documents fall together
// in the set.
std::set<std::string> documents(const std::string& text) {
    std::set<std::string> out;
    size_t start = 0;
    while (true) {
        size_t end = text.find(ProcessCommand::kSeparator, start);
        out.insert(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) {
            return out;
        }
        start = end + std::string(ProcessCommand::kSeparator).size();
    }
}

TEST(ProcessOutputConcurrencyTest, ConcurrentObjectsOfOneNameAllReachTheFile) {
    support::TemporaryFolder folder("process-output");
    auto json = std::make_shared<json::JsonProvider>();
    auto log = logging::TavoroLoggers::getLogger("io.tavoro.kelpforge.test.ProcessOutput");
    for (bool concat : {false, true}) {
        SCOPED_TRACE(concat ? "concat" : "per descriptor");
        // With concat the path is the output file itself, otherwise a folder that gets a file per
        // name.
        auto path = folder.path() / (concat ? "all.yaml" : "files");
        ProcessCommand::Output output(path.string(), concat, json, log);
        acceptFromThreads(output, "shared.yaml");
        output.finish();
        auto written =
            documents(support::TemporaryFolder::read(concat ? path : path / "shared.yaml"));
        ASSERT_EQ(written.size(), static_cast<size_t>(kThreads * kObjectsPerThread));
        for (int id = 0; id < kThreads * kObjectsPerThread; ++id) {
            // Compares the whole formatted text, so a document mixed with another one would not be
            // found.
            EXPECT_EQ(written.count(ProcessCommand::format(
                          *json, json::Json{{"kind", "ConfigMap"}, {"id", id}})),
                      1U);
        }
    }
}

} // namespace
} // namespace kelpforge::core::command::impl
