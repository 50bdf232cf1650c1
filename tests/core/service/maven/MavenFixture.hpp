/*
 * Gives Maven tests a service wired through a real registry, plus helpers for files and log
 * checks. SetUp prepares the home folder and the log handler, maven() applies settings and builds
 * the service, and TearDown undoes both. Process settings are shared by the whole process, so they
 * should be changed through set(), which notes each key for removal.
 */
#pragma once

#include "core/configuration/process/ProcessSettings.hpp"
#include "core/http/Registrations.hpp"
#include "core/lang/placeholder/Registrations.hpp"
#include "core/service/Registrations.hpp"
#include "core/service/Registry.hpp"
#include "core/service/maven/Maven.hpp"
#include "core/service/maven/Registrations.hpp"
#include "logging/TavoroLoggers.hpp"
#include "support/RecordingLogHandler.hpp"
#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kelpforge::core::service::maven {

namespace fs = std::filesystem;

// A Maven service made by the registry from the given settings, with its own home folder (so
// neither the user's settings nor their repository are ever seen) and its log recorded.
class MavenFixture : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = temporary_.path();
        home_ = folder_ / "home";
        fs::create_directories(home_);
        logger_ = logging::TavoroLoggers::getLogger(Maven::kClassName);
        logger_->setLevel(logging::Level::FINEST);
        logger_->addHandler(handler_);
    }

    // A test may never call maven(), hence the check. The registry closes while the handler is
    // still attached, so messages logged during closing are recorded too.
    void TearDown() override {
        if (registry_) {
            registry_->close();
            registry_.reset();
        }
        logger_->removeHandler(handler_);
        for (const auto& key : keys_) {
            configuration::ProcessSettings::remove(key);
        }
    }

    void set(const std::string& key, const std::string& value) {
        keys_.push_back(key);
        configuration::ProcessSettings::set(key, value);
    }

    // The home folder is set first, so the given settings can override it. A second call closes
    // the earlier registry and replaces it, but settings from the first call stay until teardown.
    std::shared_ptr<Maven> maven(const std::map<std::string, std::string>& settings = {}) {
        set("user.home", home_.string());
        for (const auto& [key, value] : settings) {
            set(key, value);
        }
        if (registry_) {
            registry_->close();
        }
        auto table = service::registrations();
        for (auto& row : lang::placeholder::registrations()) {
            table.push_back(std::move(row));
        }
        // Elements of a braced list are const, so each table is taken by value; its rows can then
        // be moved.
        for (auto rows : {http::registrations(), maven::registrations()}) {
            std::move(rows.begin(), rows.end(), std::back_inserter(table));
        }
        registry_ = std::make_unique<Registry>(std::move(table));
        registry_->start();
        return registry_->get<Maven>();
    }

    fs::path write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the path is returned. Existing content is replaced.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // A file that cannot be opened reads as an empty string, just like an empty file.
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    fs::path defaultRoot() const { return home_ / ".m2" / "repository"; }
    fs::path userSettings() const { return home_ / ".m2" / "settings.xml"; }

    // Matches a whole message exactly; a part of one is not enough.
    bool logged(const std::string& message) const {
        auto messages = handler_->messages();
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }

    // Declared first, so it is destroyed last and outlives the registry.
    support::TemporaryFolder temporary_{"maven"};
    fs::path folder_;
    fs::path home_;
    std::vector<std::string> keys_;
    std::unique_ptr<Registry> registry_;
    std::shared_ptr<logging::TavoroLogger> logger_;
    std::shared_ptr<support::RecordingLogHandler> handler_ =
        std::make_shared<support::RecordingLogHandler>();
};

} // namespace kelpforge::core::service::maven
