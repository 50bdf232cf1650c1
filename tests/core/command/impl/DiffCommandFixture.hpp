#pragma once

#include "core/command/impl/Registrations.hpp"
#include "core/configuration/ConfigSource.hpp"
#include "core/http/Registrations.hpp"
#include "core/kube/Registrations.hpp"
#include "core/lang/placeholder/Registrations.hpp"
#include "core/service/Registrations.hpp"
#include "core/service/Registry.hpp"
#include "core/service/alveolus/Registrations.hpp"
#include "core/service/maven/Registrations.hpp"
#include "core/service/recipe/Registrations.hpp"
#include "logging/TavoroLoggers.hpp"
#include "support/RecordingLogHandler.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/apiserver/ApiServer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelpforge::core::command::impl::testing {

namespace apiserver = ::kelpforge::testsupport::apiserver;
using namespace std::chrono_literals;

// A run of the visiting commands against the API server stand-in: a folder bundle with its
// manifest and descriptors, the whole registration table, and the records the command logs.
class VisitingCommandFixture : public ::testing::Test {
protected:
    explicit VisitingCommandFixture(apiserver::ApiServer::Options options = {})
        : server_(std::move(options)) {}

    void TearDown() override {
        for (const auto& logger : loggers_) {
            logger->removeHandler(handler_);
        }
        if (registry_) {
            registry_->close();
        }
    }

    // Writes the bundle (manifest and descriptor files under kelpforge/kubernetes/) and gives
    // the manifest's path.
    std::filesystem::path bundle(const std::string& manifest,
                                 const std::map<std::string, std::string>& descriptors,
                                 const std::string& folder = "bundle") {
        auto root = folder_.path() / folder;
        write(root / "kelpforge/manifest.json", manifest);
        for (const auto& [name, text] : descriptors) {
            write(root / "kelpforge/kubernetes" / name, text);
        }
        return root / "kelpforge/manifest.json";
    }

    static void write(const std::filesystem::path& file, const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }

    // Creates the named command with these options (full keys) towards the stand-in.
    std::shared_ptr<Executable> command(const std::string& name,
                                        const std::map<std::string, std::string>& options) {
        if (registry_) {
            registry_->close();
        }
        handler_->clear();
        std::vector<service::Registration> table;
        for (auto rows : {service::registrations(), lang::placeholder::registrations(),
                          http::registrations(), kube::registrations(),
                          service::maven::registrations(), service::recipe::registrations(),
                          service::alveolus::registrations(), registrations()}) {
            table.insert(table.end(), rows.begin(), rows.end());
        }
        registry_ = std::make_unique<service::Registry>(std::move(table));
        registry_->start();
        auto& properties =
            registry_->config().find<configuration::ConfigurableConfigSource>()->properties();
        properties["user.home"] = folder_.path().string();
        properties["kubeconfig"] = "explicit";
        properties["kelpforge.kube.api"] = server_.baseUrl();
        for (const auto& [key, value] : options) {
            properties[key] = value;
        }
        return registry_->createCommand(*registry_->findCommand(name));
    }

    void record(const std::string& loggerName) {
        auto logger = logging::TavoroLoggers::getLogger(loggerName);
        logger->setLevel(logging::Level::INFO);
        logger->addHandler(handler_);
        loggers_.push_back(logger);
    }

    std::vector<std::string> messages(const logging::Level& level) const {
        std::vector<std::string> out;
        for (const auto& r : handler_->records()) {
            if (r.getLevel() == level) {
                out.push_back(r.getMessage().value_or(""));
            }
        }
        return out;
    }

    // The object reads the stand-in received (discovery left out).
    std::vector<apiserver::JournalEntry> reads() const {
        std::vector<apiserver::JournalEntry> out;
        for (const auto& e : server_.journal()) {
            if (e.method == "GET" && e.path.find("/namespaces/") != std::string::npos) {
                out.push_back(e);
            }
        }
        return out;
    }

    apiserver::ApiServer server_;
    support::TemporaryFolder folder_{"visiting-command"};
    std::unique_ptr<service::Registry> registry_;
    std::shared_ptr<support::RecordingLogHandler> handler_ =
        std::make_shared<support::RecordingLogHandler>();
    std::vector<std::shared_ptr<logging::TavoroLogger>> loggers_;
};

} // namespace kelpforge::core::command::impl::testing
