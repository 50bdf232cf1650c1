#include "MavenRepositoryFixture.hpp"

#include <thread>

namespace kelpforge::core::service::maven {
namespace {

using MavenResolutionConcurrencyTest = MavenRepositoryFixture;

const std::string kZip = "/releases/org/example/demo/1.0/demo-1.0.zip";

// Resolutions started from several threads at once.
std::vector<lang::Future<fs::path>> resolveFromThreads(Maven& service, const std::string& text,
                                                       size_t count) {
    std::vector<lang::Future<fs::path>> results(count);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < count; ++i) {
        threads.emplace_back([&, i] { results[i] = service.findOrDownload(text); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    return results;
}

TEST_F(MavenResolutionConcurrencyTest, oneTextIsDownloadedOnceWithoutBlockingAnyCaller) {
    repository_->hold(kZip);
    auto service = this->service();
    auto results = resolveFromThreads(*service, "org.example:demo:1.0:zip", 8);
    ASSERT_TRUE(repository_->waitForHeld(1));
    for (const auto& result : results) {
        EXPECT_FALSE(result.isDone());
    }
    repository_->release();
    for (const auto& result : results) {
        EXPECT_EQ(m2() / "org/example/demo/1.0/demo-1.0.zip", result.get(std::chrono::seconds(20)));
    }
    EXPECT_EQ(1u, repository_->count(kZip));
    EXPECT_EQ((std::vector<std::string>{"org/example/demo/1.0/demo-1.0.zip"}), filesUnder(m2()));
}

TEST_F(MavenResolutionConcurrencyTest, otherTextsRunMeanwhile) {
    repository_->hold(kZip);
    write(m2() / "org/example/demo/1.0/demo-1.0.jar", "planted");
    auto service = this->service();
    auto held = service->findOrDownload("org.example:demo:1.0:zip");
    ASSERT_TRUE(repository_->waitForHeld(1));
    // Another text, even one naming an artifact of the same folder, has a permit of its own.
    auto other = service->findOrDownload("org.example:demo:1.0");
    ASSERT_TRUE(other.isDone());
    EXPECT_EQ(m2() / "org/example/demo/1.0/demo-1.0.jar", other.get());
    EXPECT_FALSE(held.isDone());
    repository_->release();
    EXPECT_EQ(m2() / "org/example/demo/1.0/demo-1.0.zip", held.get(std::chrono::seconds(20)));
}

TEST_F(MavenResolutionConcurrencyTest, aFailureHandsThePermitToTheNextResolution) {
    repository_->fault(kZip, {404});
    repository_->hold(kZip);
    auto service = this->service();
    auto results = resolveFromThreads(*service, "org.example:demo:1.0:zip", 3);
    ASSERT_TRUE(repository_->waitForHeld(1));
    repository_->release();
    // Only the outcome is looked at here: the failure's text is the download tests' business,
    // and reading an error another thread drops last is what ThreadSanitizer cannot follow
    // through the uninstrumented exception_ptr count of libstdc++.
    for (const auto& result : results) {
        ASSERT_TRUE(result.wait(std::chrono::seconds(20)));
        EXPECT_TRUE(result.isFailed());
    }
    EXPECT_EQ(3u, repository_->count(kZip)) << "each waiting resolution tried on its own";
    repository_->clearFaults();
    EXPECT_TRUE(fs::exists(service->findOrDownload("org.example:demo:1.0:zip").get()));
}

} // namespace
} // namespace kelpforge::core::service::maven
