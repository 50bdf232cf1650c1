/*
 * Converts YAML to JSON on several threads through one registry and counts results that differ
 * from the expected text. The converter and the two producers are registered as shared, so the
 * threads meet in the same objects, including on their first use. The main thread joins the others
 * before it reads the count and closes the registry.
 */
#include "core/json/JsonProducer.hpp"
#include "core/service/Registry.hpp"
#include "core/yaml/Yaml2JsonConverter.hpp"
#include "core/yaml/YamlProducer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelpforge::core::yaml {
namespace {

TEST(Yaml2JsonConverterConcurrencyTest, ConvertsOnManyThreadsAtOnceThroughOneSharedConverter) {
    service::Registry registry(
        {service::registration::shared<json::JsonProducer>(json::JsonProducer::kClassName),
         service::registration::shared<YamlProducer>(YamlProducer::kClassName),
         service::registration::shared<Yaml2JsonConverter>(Yaml2JsonConverter::kClassName)});
    registry.start();
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, t] {
            // The first use of the converter and its collaborators races on purpose.
            auto converter = registry.get<Yaml2JsonConverter>();
            for (int i = 0; i < 50; ++i) {
                // Thread t uses the numbers t * 100 to t * 100 + 49, so no two threads share one
                // and a value that strayed from another thread shows as a mismatch.
                std::string n = std::to_string(t * 100 + i);
                try {
                    auto value =
                        converter->convert<json::Json>("a: &x {n: " + n + "}\nb: *x\n---\nc: 1\n");
                    // Two documents make an array, and the alias b is written out as a copy of a.
                    if (value.dump() !=
                        "[{\"a\":{\"n\":" + n + "},\"b\":{\"n\":" + n + "}},{\"c\":1}]") {
                        ++mismatches;
                    }
                } catch (...) {
                    ++mismatches; // an error on this thread would otherwise end the process
                }
            }
        });
    }
    // The threads use the registry and the counter by reference, so they must end before either is
    // read or closed.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, mismatches.load());
    registry.close();
}

} // namespace
} // namespace kelpforge::core::yaml
