/*
 * Checks that reading a bundle is thread-safe from the first use of a fresh registry. Eight
 * threads fetch the reader and read the same folder repeatedly, each into its own slot, and the
 * archives are compared once all have joined and the registry is closed.
 */
#include "RecipeTable.hpp"
#include "core/service/Registry.hpp"
#include "core/service/recipe/ArchiveReader.hpp"
#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace kelpforge::core::service::recipe {
namespace {

namespace fs = std::filesystem;

// Commands read bundles from several threads at once: the first reads race to create the
// readers and fetch their collaborators, and every thread gets the same archive.
TEST(ArchiveReaderConcurrencyTest, threadsReadingOneBundleAtFirstUseGetEqualArchives) {
    support::TemporaryFolder temporary("archive-threads");
    fs::path dir = temporary.path();
    fs::create_directories(dir / "kelpforge/kubernetes/sub");
    std::ofstream(dir / "kelpforge/manifest.json")
        << R"({"references":[{"path":"more.json"}],"alveoli":[{"name":"g:a:1",)"
        << R"("descriptors":[{"name":"a"}]}]})";
    std::ofstream(dir / "kelpforge/more.json") << R"({"alveoli":[{"name":"{{who:-b}}"}]})";
    for (int i = 0; i < 20; ++i) {
        std::ofstream(dir / ("kelpforge/kubernetes/sub/d" + std::to_string(i) + ".yaml"))
            << "kind: D" << i;
    }

    // Nothing is fetched from it before the threads start, so creating the reader is part of the
    // race.
    Registry registry(tableWithRecipes());
    registry.start();
    constexpr int kThreads = 8;
    // One slot for each thread, so no lock is needed; every round replaces the previous archive.
    std::vector<std::optional<ArchiveReader::Archive>> archives(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                archives[t].emplace(registry.get<ArchiveReader>()->read("", dir));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    registry.close();
    // The comparisons below work on the archives alone, without the folder.
    fs::remove_all(dir);

    ASSERT_TRUE(archives[0]);
    EXPECT_EQ(20u, archives[0]->getDescriptors().size());
    // One alveolus comes from manifest.json and one from the referenced more.json.
    EXPECT_EQ(2u, archives[0]->getManifest().getAlveoli()->size());
    for (const auto& archive : archives) {
        EXPECT_EQ(*archives[0], *archive);
    }
}

} // namespace
} // namespace kelpforge::core::service::recipe
