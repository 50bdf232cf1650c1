/*
 * Exercises the cache that ArchiveReader hands out, from loading a location to the future its
 * callers share. The fixture starts a registry whose Maven client talks to a loopback repository,
 * and a recorder observes load and manifest events. Tests ask the cache for a local folder or for
 * Maven coordinates, then compare the result with the recorded events, the repository's request
 * count and the cache's own listing. The settings must be in place before the reader is fetched
 * and the cache is made.
 */
#include "core/configuration/ConfigSource.hpp"
#include "core/configuration/process/ProcessSettings.hpp"
#include "core/event/OnLoadArchive.hpp"
#include "core/event/OnManifestRead.hpp"
#include "core/http/Registrations.hpp"
#include "core/lang/placeholder/Registrations.hpp"
#include "core/service/Registrations.hpp"
#include "core/service/Registry.hpp"
#include "core/service/maven/Registrations.hpp"
#include "core/service/recipe/ArchiveReader.hpp"
#include "core/service/recipe/Registrations.hpp"
#include "support/MavenRepositoryStandIn.hpp"
#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace kelpforge::core::service::recipe {
namespace {

namespace fs = std::filesystem;
using support::MavenRepositoryStandIn;

// The path the coordinates below resolve to: dots of the group become slashes, then come name,
// version and name-version.zip, all under the release root.
const std::string kZip = "/releases/org/example/demo/1.0/demo-1.0.zip";
const std::string kCoordinates = "org.example:demo:1.0:zip";

// Counts the loads a cache starts and the manifests read.
struct LoadRecorder {
    std::mutex lock; // guards loads and reads
    std::vector<std::string> loads;
    size_t reads = 0;
    void onLoadArchive(const event::OnLoadArchive& e) {
        // Events can arrive from several caller threads at once, as in the concurrency tests.
        std::lock_guard guard(lock);
        loads.push_back(e.coordinates);
    }
    void onManifestRead(const event::OnManifestRead&) {
        std::lock_guard guard(lock);
        ++reads;
    }
};

// A run with the recipe readers, the Maven client (its releases on the loopback repository
// serving what real Maven deployed, an empty local repository) and a recorder of the loads.
class ArchiveCacheTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root_ / "home");
        // The setting is process-wide, so it points into the temporary folder before the registry
        // starts, and TearDown removes it for later tests.
        configuration::ProcessSettings::set("user.home", (root_ / "home").string());
        auto table = service::registrations();
        for (auto& row : lang::placeholder::registrations()) {
            table.push_back(std::move(row));
        }
        // Elements of a braced list are const, so each table is copied here and then appended,
        // unlike the placeholder rows moved above.
        for (auto rows : {http::registrations(), maven::registrations(), registrations()}) {
            table.insert(table.end(), rows.begin(), rows.end());
        }
        // Each observes call takes a row and adds one observer to it, so nesting two calls
        // subscribes the same recorder to both events.
        table.push_back(registration::observes(
            registration::observes(registration::shared<LoadRecorder>("test.LoadRecorder"),
                                   &LoadRecorder::onLoadArchive),
            &LoadRecorder::onManifestRead));
        registry_ = std::make_unique<Registry>(std::move(table));
        registry_->start();
        auto& properties =
            registry_->config().find<configuration::ConfigurableConfigSource>()->properties();
        properties["kelpforge.maven.cache"] = (root_ / "m2").string();
        properties["kelpforge.maven.repositories.release"] = repository_.url("/releases/");
        properties["kelpforge.maven.repositories.downloads.enabled"] = "true";
        cache_ = registry_->get<ArchiveReader>()->newCache();
    }

    void TearDown() override {
        // The test's hold on the cache ends before the registry it came from is closed.
        cache_.reset();
        registry_->close();
        configuration::ProcessSettings::remove("user.home");
    }

    // Writes a bundle with one alveolus named after its folder and one descriptor. The name goes
    // into the JSON as it is, so it must need no escaping. Each stream is a temporary that closes
    // at the end of its statement, so the files are complete on return.
    fs::path bundle(const std::string& name, const std::string& version = "1.0") {
        fs::path folder = root_ / name;
        fs::create_directories(folder / "kelpforge/kubernetes");
        std::ofstream(folder / "kelpforge/manifest.json")
            << R"({"alveoli":[{"name":")" << name << R"(","version":")" << version << R"("}]})";
        std::ofstream(folder / "kelpforge/kubernetes/a.yaml") << "kind: ConfigMap";
        return folder;
    }

    // Returns a copy taken under the lock, in the order the loads were reported.
    std::vector<std::string> loads() {
        auto recorder = registry_->get<LoadRecorder>();
        std::lock_guard guard(recorder->lock);
        return recorder->loads;
    }
    size_t reads() {
        auto recorder = registry_->get<LoadRecorder>();
        std::lock_guard guard(recorder->lock);
        return recorder->reads;
    }

    // Gives an empty string for success and otherwise the message, or the type, of the unwrapped
    // error. The wait is bounded so that a stuck download cannot hang the test.
    static std::string failure(const lang::Future<ArchiveReader::Archive>& future) {
        try {
            (void)future.get(std::chrono::seconds(20));
            return "";
        } catch (...) {
            return util::errors::messageOrType(util::errors::unwrap(std::current_exception()));
        }
    }

    MavenRepositoryStandIn repository_{fs::path(KELPFORGE_SOURCE_DIR) /
                                       "tests/core/service/maven/fixtures/maven-repository/remote"};
    support::TemporaryFolder temporary_{"cache"};
    // Initialised from temporary_, so it has to stay declared after it.
    fs::path root_ = temporary_.path();
    std::unique_ptr<Registry> registry_;
    std::shared_ptr<ArchiveReader::Cache> cache_;
};

// The cache goes by the text of a location, not by the folder it leads to: "x/b" and "x/./b" are
// two entries and cause two reads.
TEST_F(ArchiveCacheTest, readsOneLocationTextOnceAndAnotherSpellingAgain) {
    fs::path folder = bundle("b");
    std::string text = folder.string();
    // Joining paths with "/" does not normalise them, so the dot stays in the text.
    std::string dotted = (folder.parent_path() / "." / "b").string();
    auto first = cache_->loadArchive(text);
    ASSERT_TRUE(first.isDone()) << "a local bundle is read on the calling thread";
    EXPECT_EQ("b", (*first.get().getManifest().getAlveoli())[0].getName());
    (void)cache_->loadArchive(text).get();
    EXPECT_EQ((std::vector<std::string>{text}), loads());
    EXPECT_EQ(1u, reads());
    (void)cache_->loadArchive(dotted).get();
    EXPECT_EQ((std::vector<std::string>{text, dotted}), loads());
    EXPECT_EQ(2u, reads());
    // The listing is ordered by key, and "." sorts before "b".
    EXPECT_EQ("ArchiveReader.Cache(cache={" + dotted + "=done, " + text + "=done})",
              cache_->toString());
}

// Here loadArchive itself throws instead of returning a failed future, and nothing is kept, so the
// same text can succeed later.
TEST_F(ArchiveCacheTest, anErrorRaisedAtOnceLeavesNoEntry) {
    fs::path folder = root_ / "later";
    fs::create_directories(folder);
    EXPECT_THROW((void)cache_->loadArchive(folder.string()), util::InvalidArgumentError);
    EXPECT_THROW((void)cache_->loadArchive("g::1"), util::InvalidArgumentError);
    EXPECT_EQ("ArchiveReader.Cache(cache={})", cache_->toString());
    bundle("later");
    EXPECT_EQ(
        "later",
        (*cache_->loadArchive(folder.string()).get().getManifest().getAlveoli())[0].getName());
    // The failed attempts were reported too: the load event comes before the error.
    EXPECT_EQ((std::vector<std::string>{folder.string(), "g::1", folder.string()}), loads());
}

TEST_F(ArchiveCacheTest, downloadsAndReadsCoordinates) {
    auto archive = cache_->loadArchive(kCoordinates).get(std::chrono::seconds(20));
    EXPECT_EQ(root_ / "m2/org/example/demo/1.0/demo-1.0.zip", archive.getLocation());
    const auto& alveolus = (*archive.getManifest().getAlveoli())[0];
    EXPECT_EQ("demo", alveolus.getName());
    EXPECT_EQ("1.0", alveolus.getVersion());
    EXPECT_EQ(1u, archive.getDescriptors().count("kelpforge/kubernetes/demo.yaml"));
}

// An error that arrives through the future stays in the cache, unlike one raised at once.
TEST_F(ArchiveCacheTest, aFailedDownloadStaysFailedWithoutAnotherRequest) {
    repository_.fault(kZip, {404});
    std::string expected = "An error occured downloading " + repository_.url(kZip);
    EXPECT_EQ(expected, failure(cache_->loadArchive(kCoordinates)));
    // A new request would now succeed, so the same message again shows that the stored future was
    // used.
    repository_.clearFaults();
    EXPECT_EQ(expected, failure(cache_->loadArchive(kCoordinates)));
    EXPECT_EQ(1u, repository_.count(kZip));
    EXPECT_EQ(1u, loads().size());
    // Another run's cache tries again.
    auto fresh = registry_->get<ArchiveReader>()->newCache();
    EXPECT_EQ("", failure(fresh->loadArchive(kCoordinates)));
}

using ArchiveCacheConcurrencyTest = ArchiveCacheTest;

// The fixture is the same class under a second name, which gives these tests a suite name of their
// own.
TEST_F(ArchiveCacheConcurrencyTest, locationsLoadInParallel) {
    repository_.hold(kZip);
    auto pending = cache_->loadArchive(kCoordinates);
    // Waits until the repository holds the request; the download is then certain to be unfinished
    // in the checks below.
    ASSERT_TRUE(repository_.waitForHeld(1));
    EXPECT_FALSE(pending.isDone());
    EXPECT_TRUE(cache_->loadArchive(bundle("local").string()).isDone());
    EXPECT_EQ("ArchiveReader.Cache(cache={" + (root_ / "local").string() + "=done, " +
                  kCoordinates + "=pending})",
              cache_->toString());
    // Needed before waiting on the future, which cannot complete while the response is held.
    repository_.release();
    EXPECT_EQ("", failure(pending));
}

// Eight threads split evenly by index, four on the folder and four on the coordinates, and still
// cause two loads, two reads and one request.
TEST_F(ArchiveCacheConcurrencyTest, callersOfOneLocationShareOneLoad) {
    std::string text = bundle("shared").string();
    // Sized up front so that each thread assigns its own element without a lock.
    std::vector<lang::Future<ArchiveReader::Archive>> results(8);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] {
            // An exception leaving a thread function would end the process, so it is counted
            // instead.
            try {
                results[i] = cache_->loadArchive(i % 2 == 0 ? text : kCoordinates);
            } catch (...) {
                ++failures;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, failures.load());
    for (const auto& result : results) {
        EXPECT_EQ("", failure(result));
    }
    EXPECT_EQ(2u, loads().size());
    EXPECT_EQ(2u, reads());
    EXPECT_EQ(1u, repository_.count(kZip));
}

} // namespace
} // namespace kelpforge::core::service::recipe
