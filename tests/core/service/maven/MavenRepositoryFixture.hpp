#pragma once

#include "MavenFixture.hpp"

#include "core/util/Errors.hpp"
#include "support/MavenRepositoryStandIn.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kelpforge::core::service::maven {

// The repository folders real Maven wrote (fixtures/make-maven-repository): remote/releases and
// remote/snapshots served on the loopback, local as a local repository to copy.
inline fs::path repositoryFixtures() {
    return fs::path(KELPFORGE_SOURCE_DIR) / "tests/core/service/maven/fixtures/maven-repository";
}

// A Maven service whose release and snapshot repositories are the stand-in's, with an empty
// local repository of its own.
class MavenRepositoryFixture : public MavenFixture {
protected:
    void TearDown() override {
        if (registry_) {
            registry_->close(); // joins the HTTP workers before the stand-in goes
            registry_.reset();
        }
        repository_.reset();
        MavenFixture::TearDown();
    }

    std::string releases() const { return repository_->url("/releases/"); }
    std::string snapshots() const { return repository_->url("/snapshots/"); }
    fs::path m2() const { return folder_ / "m2"; }

    std::shared_ptr<Maven> service(std::map<std::string, std::string> settings = {}) {
        settings.emplace("kelpforge.maven.cache", m2().string());
        settings.emplace("kelpforge.maven.repositories.release", releases());
        settings.emplace("kelpforge.maven.repositories.snapshot", snapshots());
        settings.emplace("kelpforge.maven.repositories.downloads.enabled", "true");
        return maven(settings);
    }

    // The timestamped version of the latest snapshot build Maven deployed.
    static std::string latestSnapshotBuild() {
        for (const auto& entry : fs::directory_iterator(
                 repositoryFixtures() / "remote/snapshots/org/example/demo/1.2-SNAPSHOT")) {
            std::string name = entry.path().filename().string();
            if (name.ends_with("-2.zip")) {
                return name.substr(std::string("demo-").size(),
                                   name.size() - std::string("demo-").size() - 4);
            }
        }
        return "no second build in the fixtures";
    }

    // The message of a failed result, "" when it succeeded.
    template <class T>
    static std::string failure(const lang::Future<T>& future) {
        try {
            (void)future.get(std::chrono::seconds(20));
            return "";
        } catch (...) {
            return util::errors::messageOrType(util::errors::unwrap(std::current_exception()));
        }
    }

    // Everything in the folder, recursively, relative to it.
    static std::vector<std::string> filesUnder(const fs::path& folder) {
        std::vector<std::string> out;
        std::error_code error;
        for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            if (it->is_regular_file()) {
                out.push_back(fs::relative(it->path(), folder).string());
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    std::vector<logging::LogRecord> recordsAt(const logging::Level& level) const {
        std::vector<logging::LogRecord> out;
        for (const auto& record : handler_->records()) {
            if (record.getLevel() == level) {
                out.push_back(record);
            }
        }
        return out;
    }

    std::unique_ptr<support::MavenRepositoryStandIn> repository_ =
        std::make_unique<support::MavenRepositoryStandIn>(repositoryFixtures() / "remote");
};

} // namespace kelpforge::core::service::maven
